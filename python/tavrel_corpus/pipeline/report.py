"""What a finished run of `tavrel-corpus encode` says: the warnings its
counts call for and its summary line.

Invariant: nothing is silent. Text that became "oov" or U+FFFD, skipped
records and replaced chat markers are counted in the manifest and said in
the summary, and past a share of the run in a warning too.
"""

from __future__ import annotations

from ..io.documents import Tally
from ..io.manifest import Manifest
from ..tokenizer.text import MARKERS
from .notices import Warnings, skipped_records_warning
from .piece_codec import Marks

# Shares of the ids and of the bytes past which a run warns.
UNKNOWN_WARNING = 0.01
REPLACED_WARNING = 0.001


def warn(manifest: Manifest, marks: Marks, notes: Warnings, lossy: bool, tally: Tally) -> None:
    """Adds the warnings that the counts of a finished run call for;
    `lossy`: unknown clusters became "oov" (no byte fallback)."""
    totals = manifest.totals
    assert totals is not None
    tokens, text = max(manifest.tokens, 1), max(totals.text_bytes, 1)
    unknown, replaced = totals.unknown_clusters, totals.replaced_bytes
    if unknown / tokens > UNKNOWN_WARNING:
        lost = ', which became "oov" and decode to nothing' if lossy else ""
        notes.add(
            f"{unknown:,} clusters the model does not know{lost} "
            f"({unknown / tokens:.1%} of the ids): is the model trained for this text?"
        )
    if totals.skipped_records:
        notes.add(skipped_records_warning(totals.skipped_records, tally.first))
    if replaced / text > REPLACED_WARNING:
        notes.add(
            f"{replaced:,} bytes were not UTF-8 and became U+FFFD "
            f"({replaced / text:.2%} of the bytes): is the input text?"
        )
    if totals.markers_replaced:
        missing = [m for m in MARKERS if m not in dict(marks.markers)]
        options = " ".join(f"--special '{m}'" for m in missing)
        notes.add(
            f"{totals.markers_replaced:,} chat markers ({', '.join(missing)}) became "
            '"^", as training reads them, since the model has no special token for them: '
            f"to keep them, train with {options}, or add them with tavrel-corpus tokens "
            f"MODEL {options} --out NEW_MODEL"
        )


def summary(manifest: Manifest, kept_bytes: int, seconds: float, lossy: bool) -> str:
    """The line a finished run prints: what it wrote, how fast, and every
    count of text it kept from the earlier run, replaced or skipped."""
    totals = manifest.totals
    assert totals is not None
    done = totals.text_bytes - kept_bytes
    tokens = manifest.tokens
    notes = f" ({kept_bytes:,} bytes kept from the earlier run)" if kept_bytes else ""
    if totals.markers_replaced:
        notes += f'; {totals.markers_replaced:,} chat markers became "^"'
    for split, counts in (manifest.splits or {}).items():
        notes += (
            f"; {split}: {counts['documents']:,} document{'s' * (counts['documents'] != 1)}, "
            f"{counts['tokens']:,} tokens "
            f"in {counts['shards']} shard{'s' * (counts['shards'] != 1)}"
        )
    if totals.unknown_clusters and lossy:
        notes += f'; {totals.unknown_clusters:,} unknown clusters became "oov"'
    if totals.skipped_records:
        notes += f"; {totals.skipped_records:,} bad records skipped"
    count = len(manifest.shards)
    return (
        f"encoded {manifest.documents:,} documents ({totals.text_bytes:,} bytes) into "
        f"{tokens:,} tokens in {count} shard{'s' * (count != 1)} in {seconds:.1f} s: "
        f"{done / max(seconds, 1e-9) / 1e6:.2f} MB/s, "
        f"{tokens / max(totals.text_bytes, 1):.4f} tokens per byte{notes}"
    )
