"""What a manifest's counts must agree with: each other, and the sizes of
the files it lists.

Every manifest read is checked so, with its digest or without: the digest
says that a manifest is as a run wrote it, but anyone can compute it again
after an edit, so it is no proof against a hand that does. What can be
checked cheaply is: the shards' counts against the sizes of their files
(stat only: no shard is read), the totals and the splits against the
shards, and `next` against the shards and the options (the numbers
reorder.py gives its shards, the markers the model writes as its own
ids). Each check raises ValueError naming the field, which the reader
reports as damage of the manifest, with its path. What the sizes cannot
tell (the documents of an llm.c shard of a run in input order: their ends
are ids inside the shard; the counts of replaced bytes and unknown
clusters beyond their bounds) is left unchecked here; `next` against the
inputs is resume_point.py's.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING

from .. import _codec
from .storage import TEMPORARY, Folder

if TYPE_CHECKING:
    from .manifest import Manifest, ResumeState, ShardEntry, Totals

LLMC_HEADER_BYTES = 1024  # shards.py's LLMC_HEADER_INTS int32
MEGATRON_HEADER_BYTES = 34  # magic, version, dtype, sequence and document counts
DOCS_RECORD_BYTES = 16  # reorder.py's .docs: input number and record number, uint64
SPLIT_ORDER = ("val", "train")  # reorder.py's splits, in the order they are read
# A shard's number in its ids file's name, such as NAME_val_000003.bin.
_NUMBER = re.compile(r"(\d{5,})(_text_document)?\.bin$")
# The split a shard's ids file is named for, just before its number.
_SPLIT = re.compile(r"[_-](val|train)[_-]\d{5,}(_text_document)?\.bin$")


def check_size(layout: str, shard: ShardEntry) -> None:
    """ValueError where a shard's recorded ids file size is not that of its
    recorded count of ids (little-endian uint16, after llm.c's header)."""
    if shard.size is not None and shard.size != ids_bytes(layout, shard.tokens):
        raise ValueError(
            f"{shard.files[0]} is listed with {shard.tokens:,} ids in {shard.size:,} bytes"
        )


def ids_bytes(layout: str, tokens: int) -> int:
    return (LLMC_HEADER_BYTES if layout == "llmc" else 0) + 2 * tokens


def side_bytes(name: str, documents: int) -> int | None:
    """The size of the file `name` beside a shard's ids, for a shard of
    `documents` documents; None for a file whose size says nothing of them
    (datatrove's metadata)."""
    if name.endswith(".docs"):
        return DOCS_RECORD_BYTES * documents
    if name.endswith(".index"):  # tavrel's and datatrove's ends, uint64
        return 8 * documents
    if name.endswith(".idx"):  # Megatron's: a sequence a document
        return MEGATRON_HEADER_BYTES + 4 * documents + 8 * documents + 8 * (documents + 1)
    return None


def check_counts(folder: Folder, manifest: Manifest) -> None:
    """The checks of every manifest read: ValueError naming the first field
    that disagrees with the files or with the other fields."""
    for number, shard in enumerate(manifest.shards):
        _check_files(folder, manifest.layout, number, shard)
        named = _SPLIT.search(shard.files[0])
        if shard.split is not None and named is not None and named.group(1) != shard.split:
            raise ValueError(
                f"shards[{number}].split is {shard.split}, but {shard.files[0]} is named "
                f"for {named.group(1)}"
            )
    for key in ("tokens", "documents"):
        listed = sum(getattr(s, key) for s in manifest.shards)
        if getattr(manifest, key) != listed:
            raise ValueError(f"{key} is {getattr(manifest, key):,}, but its shards hold {listed:,}")
    if manifest.complete:
        totals = manifest.totals
        assert totals is not None
        _check_text_counts(manifest, "", totals)
        share = totals.unknown_clusters / max(manifest.tokens, 1)
        if totals.unknown_share != share:
            raise ValueError(
                f"unknown_share is {totals.unknown_share}, but unknown_clusters and tokens "
                f"give {share}"
            )
        _check_finished(manifest)
    else:
        _check_text_counts(manifest, "next.", manifest.state)
        _check_next(manifest)


def _check_text_counts(manifest: Manifest, prefix: str, counts: Totals | ResumeState) -> None:
    """The counts of text within their bounds: none negative, no more bytes
    replaced than read, no more unknown clusters than ids, no more chat
    markers made "^" than the text can hold, and none where the options
    record both as the model's own ids. (Their exact values follow from
    the inputs alone, read again whole.)"""
    from .manifest import COUNTS  # which imports this module

    for key in COUNTS:
        if getattr(counts, key) < 0:
            raise ValueError(f"{prefix}{key} is {getattr(counts, key):,}, below 0")
    text, replaced = counts.text_bytes, counts.markers_replaced
    if counts.replaced_bytes > text:
        raise ValueError(
            f"{prefix}replaced_bytes is {counts.replaced_bytes:,}, past the {text:,} bytes read"
        )
    if counts.unknown_clusters > manifest.tokens:
        raise ValueError(
            f"{prefix}unknown_clusters is {counts.unknown_clusters:,}, past the "
            f"{manifest.tokens:,} ids of its shards"
        )
    if replaced * min(map(len, _codec.chat_markers)) > text:
        raise ValueError(
            f"{prefix}markers_replaced is {replaced:,}, more than the {text:,} bytes read hold"
        )
    kept = manifest.options.get("marker_tokens")
    if replaced and isinstance(kept, list) and set(_codec.chat_markers) <= set(kept):
        raise ValueError(
            f"{prefix}markers_replaced is {replaced:,}, but the model writes every chat "
            f"marker as its own id (options.marker_tokens {kept})"
        )


def _size(folder: Folder, name: str) -> int | None:
    """The size of a listed file, under its name or the temporary one it
    has until it is renamed into place; None where it is gone or cannot be
    looked at (a resume starts again then, or says why; a reader says so
    when it opens it)."""
    for candidate in (name, name + TEMPORARY):
        try:
            return folder.size(candidate)
        except FileNotFoundError:
            continue
        except OSError:
            return None
    return None


def _check_files(folder: Folder, layout: str, number: int, shard: ShardEntry) -> None:
    field = f"shards[{number}]"
    size = _size(folder, shard.files[0])
    if size is not None and size != ids_bytes(layout, shard.tokens):
        raise ValueError(
            f"{field}.tokens is {shard.tokens:,}, but {shard.files[0]} holds "
            f"{size:,} bytes, not {ids_bytes(layout, shard.tokens):,}"
        )
    for name in shard.files[1:]:
        expected = side_bytes(name, shard.documents)
        size = _size(folder, name) if expected is not None else None
        if size is not None and size != expected:
            raise ValueError(
                f"{field}.documents is {shard.documents:,}, but {name} holds "
                f"{size:,} bytes, not {expected:,}"
            )


def _check_finished(manifest: Manifest) -> None:
    documents = sum(i.documents for i in manifest.inputs)
    if documents != manifest.documents:
        raise ValueError(
            f"documents is {manifest.documents:,}, but its inputs' documents add up "
            f"to {documents:,}"
        )
    ranges = [i.tokens for i in manifest.inputs]
    if ranges and all(r is not None for r in ranges):
        at = 0
        for number, span in enumerate(ranges):
            assert span is not None
            if len(span) != 2 or span[0] != at or span[1] < at:
                raise ValueError(f"inputs[{number}].tokens {span} does not begin at {at:,}")
            at = span[1]
        if at != manifest.tokens:
            raise ValueError(f"tokens is {manifest.tokens:,}, but its inputs end at {at:,}")
    if manifest.splits is not None and list(manifest.splits) != [
        s for s in SPLIT_ORDER if s in manifest.splits
    ]:
        raise ValueError(
            f"splits lists {', '.join(manifest.splits)}, not in the order of a run "
            f"({', '.join(SPLIT_ORDER)})"
        )
    for split, counts in (manifest.splits or {}).items():
        shards = [s for s in manifest.shards if s.split == split]
        found = {
            "shards": len(shards),
            "documents": sum(s.documents for s in shards),
            "tokens": sum(s.tokens for s in shards),
        }
        for key, value in found.items():
            if counts.get(key) != value:
                raise ValueError(
                    f"splits.{split}.{key} is {counts.get(key)}, but its shards hold {value:,}"
                )


def _check_next(manifest: Manifest) -> None:
    state = manifest.state
    if state.piece < 0 or state.skip < 0:
        raise ValueError(f"next.piece {state.piece} or next.skip {state.skip} is negative")
    window = state.window
    if window is not None and state.skip:
        raise ValueError(f"next.skip is {state.skip:,}, but a window begins a shard at 0")
    if window is None:
        # In input order every document end is counted in its input's entry.
        ended = sum(documents for _, documents in state.input_ends.values())
        if ended != manifest.documents:
            raise ValueError(
                f"next.input_ends count {ended:,} documents, but its shards hold "
                f"{manifest.documents:,}"
            )
        for number, (end, _) in state.input_ends.items():
            if not 0 <= end <= manifest.tokens:
                raise ValueError(
                    f"next.input_ends[{number}] ends at {end:,}, past the "
                    f"{manifest.tokens:,} ids of its shards"
                )
        return
    if state.piece > window.first:
        raise ValueError(f"next.piece {state.piece} is past next.first {window.first}")
    before = sum(window.records.values())
    if before > manifest.documents:
        raise ValueError(
            f"next.records count {before:,} documents before the window, but its "
            f"shards hold {manifest.documents:,}"
        )
    for split, written in window.written.items():
        held = sum(s.tokens for s in manifest.shards if str(s.split) == split)
        if written > held:
            raise ValueError(
                f"next.written.{split} is {written:,}, past the {held:,} ids of its shards"
            )
    _check_counter(manifest)


def _check_counter(manifest: Manifest) -> None:
    """reorder.py numbers its shards in one sequence across the splits:
    every number below `next.counter` is that of a listed shard or of one
    still open, each once."""
    window = manifest.state.window
    assert window is not None
    numbers = []
    for shard in manifest.shards:
        found = _NUMBER.search(shard.files[0])
        if found is None:
            return  # named otherwise (an earlier release's): not checked
        numbers.append(int(found.group(1)))
    given = sorted(numbers + window.open_indexes)
    if given != list(range(window.counter)):
        raise ValueError(
            f"next.counter is {window.counter:,}, but the listed shards and "
            f"next.open_indexes take {len(given):,} numbers, up to {max(given, default=-1):,}"
        )
