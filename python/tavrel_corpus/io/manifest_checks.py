"""What a manifest's counts must agree with: each other, and the sizes of
the files it lists.

A manifest with its digest is what its run wrote, and needs none of this
but the first check. One without (an earlier release's) could have been
edited by hand, so what can be checked cheaply is: the shards' counts
against the sizes of their files (stat only: no shard is read), the totals
against the shards, and `next` against the totals. Each check raises
ValueError naming the field, which the reader reports as damage of the
manifest, with its path. What the sizes cannot tell (the documents of an
llm.c shard of a run in input order: their ends are ids inside the shard)
is left unchecked.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from .storage import TEMPORARY, Folder

if TYPE_CHECKING:
    from .manifest import Manifest, ShardEntry

LLMC_HEADER_BYTES = 1024  # shards.py's LLMC_HEADER_INTS int32
MEGATRON_HEADER_BYTES = 34  # magic, version, dtype, sequence and document counts
DOCS_RECORD_BYTES = 16  # reorder.py's .docs: input number and record number, uint64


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


def check_unsigned(folder: Folder, manifest: Manifest) -> None:
    """The checks of a manifest without a digest: ValueError naming the
    first field that disagrees with the files or with the other fields."""
    for number, shard in enumerate(manifest.shards):
        _check_files(folder, manifest.layout, number, shard)
    for key in ("tokens", "documents"):
        listed = sum(getattr(s, key) for s in manifest.shards)
        if getattr(manifest, key) != listed:
            raise ValueError(f"{key} is {getattr(manifest, key):,}, but its shards hold {listed:,}")
    if manifest.complete:
        _check_finished(manifest)
    else:
        _check_next(manifest)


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
