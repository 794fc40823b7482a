"""The progress bar on standard error: bytes done of the total, MB/s, ETA."""

from __future__ import annotations

import sys
from types import TracebackType

from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]


class Progress:
    def __init__(self, description: str, total: int | None, done: int = 0) -> None:
        self._bar = tqdm(
            total=total,
            initial=done,
            desc=description,
            unit="B",
            unit_scale=True,
            unit_divisor=1000,
            file=sys.stderr,
            mininterval=0.5,
            dynamic_ncols=True,
        )
        self._tokens = 0

    def advance(self, nbytes: int, tokens: int = 0) -> None:
        self._tokens += tokens
        if tokens:
            self._bar.set_postfix_str(f"{self._tokens:,} tokens", refresh=False)
        self._bar.update(nbytes)

    def set_done(self, done: int) -> None:
        self._bar.update(done - self._bar.n)

    def __enter__(self) -> Progress:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self._bar.close()
