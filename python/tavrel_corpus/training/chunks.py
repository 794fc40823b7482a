"""What the training's steps tell of each training chunk, as the table the
summary prints and the --plot figure."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from ..errors import CorpusError


@dataclass
class Chunk:
    """What the training's steps tell of one chunk."""

    size: int
    hits: int = 0  # reuse stage: known merges applied
    misses: int = 0  # reuse stage: choices that were no known merge
    known: int = 0  # learning stage: passes that met a known merge
    learned: int = 0  # new merges
    windows: int = 0  # occurrences of the new merges' pairs when learned
    first_id: int | None = None  # id of the chunk's first new merge
    last_id: int | None = None
    vocabulary: int | None = None  # tokens after the chunk, when known
    new_tokens: int | None = None


def settle_vocabulary(chunks: Sequence[Chunk], start: int, final: int | None) -> None:
    """Works out the vocabulary after each chunk where the steps tell it:
    a new merge's id is the number of tokens when it is learned, so a chunk
    that learns merges ends with its last id + 1 tokens, and the clusters it
    added are its first id less the tokens before it. A chunk without new
    merges is settled only when it is the last (the saved model's count)."""
    before: int | None = start
    for number, chunk in enumerate(chunks):
        if chunk.last_id is not None and chunk.first_id is not None:
            chunk.vocabulary = chunk.last_id + 1
        elif number == len(chunks) - 1:
            chunk.vocabulary = final
        if before is not None and chunk.vocabulary is not None:
            chunk.new_tokens = chunk.vocabulary - before
        before = chunk.vocabulary


def summary(chunks: Sequence[Chunk]) -> str:
    header = (
        "chunk",
        "bytes",
        "new tokens",
        "vocabulary",
        "reuse hits",
        "misses",
        "known",
        "learned",
        "windows/byte",
    )
    rows = [header]
    for number, c in enumerate(chunks):
        rows.append(
            (
                str(number),
                f"{c.size:,}",
                "?" if c.new_tokens is None else f"{c.new_tokens:,}",
                "?" if c.vocabulary is None else f"{c.vocabulary:,}",
                str(c.hits),
                str(c.misses),
                str(c.known),
                str(c.learned),
                f"{c.windows / max(c.size, 1):.4f}",
            )
        )
    widths = [max(len(r[k]) for r in rows) for k in range(len(header))]
    return "\n".join("  ".join(cell.rjust(w) for cell, w in zip(row, widths)) for row in rows)


def plot(chunks: Sequence[Chunk], target: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    numbers = list(range(len(chunks)))
    figure, (vocabulary, windows) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
    known = [(n, c.vocabulary) for n, c in zip(numbers, chunks) if c.vocabulary is not None]
    vocabulary.plot([n for n, _ in known], [v for _, v in known], marker="o")
    vocabulary.set_ylabel("tokens after the chunk")
    vocabulary.set_title("vocabulary growth")
    windows.plot(
        numbers,
        [c.windows / max(c.size, 1) for c in chunks],
        marker="o",
        label="windows merged by new merges per byte",
    )
    windows.set_ylabel("per chunk byte")
    windows.set_xlabel("chunk")
    windows.set_title("compression gained by each chunk's new merges")
    figure.tight_layout()
    figure.savefig(target)
    plt.close(figure)


def check_plot_support() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CorpusError("--plot needs matplotlib: pip install 'tavrel[plot]'", 2) from None
