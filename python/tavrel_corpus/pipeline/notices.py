"""The warnings of a run: one list, which standard error and the run's
manifest both take from, so that what the user is told is also what the
output folder records.

Any part of a run adds to it (`add`); the run prints the new ones at its
milestones (`print_new`) and records `texts` in its manifest.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from ..io.kinds import Skipped

SKIPPED_SHOWN = 3  # skipped files a warning names; the manifest lists all


class Warnings:
    def __init__(self) -> None:
        self.texts: list[str] = []
        self._printed = 0

    def add(self, text: str) -> None:
        self.texts.append(text)

    def print_new(self) -> None:
        """Prints the warnings added since the last call."""
        for text in self.texts[self._printed :]:
            say(text)
        self._printed = len(self.texts)


def say(warning: str) -> None:
    print(f"tavrel-corpus: warning: {warning}", file=sys.stderr, flush=True)


def skipped_warning(skipped: Sequence[Skipped], where: str) -> str:
    """The warning for the files of input folders that were not read;
    `where` says where all of them are listed."""
    shown = "; ".join(f"{s.path} ({s.reason})" for s in skipped[:SKIPPED_SHOWN])
    more = f"; and {len(skipped) - SKIPPED_SHOWN:,} more" if len(skipped) > SKIPPED_SHOWN else ""
    count = f"{len(skipped):,} file{'s' * (len(skipped) != 1)}"
    return f"{count} of the input folders {'were' if len(skipped) != 1 else 'was'} not read: {shown}{more} ({where})"


def memory_warning(out: str) -> str | None:
    """The warning for an output in fsspec's memory://, which lives in this
    process only: gone when it exits."""
    if not out.startswith("memory://"):
        return None
    return f"{out} holds the output only while this process runs: it is gone when it exits"


def _first(first: str | None) -> str:
    return f" (the first: {first})" if first else ""


def skipped_records_warning(count: int, first: str | None) -> str:
    """The warning for the bad records --skip-bad-records skipped; `first`
    says where the first of them was and why it is bad."""
    records = f"{count:,} bad record{'s' * (count != 1)}"
    return f"{records} skipped by --skip-bad-records, their text left out{_first(first)}"


def skipped_records_hint(count: int, first: str | None, field: str) -> str:
    """What a run that gives nothing says of the records it skipped: a
    field name the records lack is the usual cause."""
    records = f"{count:,} bad record{'s' * (count != 1)} {'were' if count != 1 else 'was'}"
    return (
        f"{records} skipped by --skip-bad-records{_first(first)}: is --text-field "
        f"{field!r} the field that holds the text?"
    )
