"""Reading ids back from an output folder of `tavrel-corpus encode`, a
local folder or a URL (storage.py)."""

from __future__ import annotations

import sys
from array import array
from collections.abc import Iterator
from pathlib import Path

from ..errors import CorpusError
from .manifest import Manifest, ShardEntry, load_manifest
from .shards import LLMC_HEADER_INTS
from .storage import Folder

BLOCK_TOKENS = 1 << 20  # ids decoded at a time


def finished(folder: Folder | Path | str) -> Manifest:
    manifest = load_manifest(folder)
    if not manifest.complete:
        raise CorpusError(
            f"{folder} holds an unfinished run: finish it with tavrel-corpus encode --resume"
        )
    return manifest


def split_shards(
    manifest: Manifest, split: str | None = None, where: object = "the output folder"
) -> list[ShardEntry]:
    """The shards in the order their ids are read: with a val/train split,
    each split's shards in order (their numbers are shared by the splits,
    so they alternate in the manifest), the splits in the manifest's
    `splits` order (val, then train); only those of `split` when given."""
    splits = list(manifest.splits or {})
    if split is not None and split not in splits:
        has = f"its splits are {' and '.join(splits)}" if splits else "it has no val/train split"
        raise CorpusError(f"{where}: no split {split!r}: {has}", 2)
    if not splits:
        return list(manifest.shards)
    order = [split] if split is not None else splits
    return [s for name in order for s in manifest.shards if s.split == name]


def iter_tokens(
    folder: Path | str,
    start: int = 0,
    stop: int | None = None,
    block: int = BLOCK_TOKENS,
    *,
    split: str | None = None,
) -> Iterator[array[int]]:
    """The ids start..stop (Python slice bounds, negative ones included) of
    a finished run, as arrays('H') of at most `block` ids, in order: of one
    split when `split` names it ("val" or "train"), else of the splits one
    after the other (split_shards)."""
    where = Folder(folder)
    manifest = finished(where)
    header = 4 * LLMC_HEADER_INTS if manifest.layout == "llmc" else 0
    shards = split_shards(manifest, split, where)
    total = sum(shard.tokens for shard in shards)
    start, stop, _ = slice(start, stop).indices(total)
    first = 0
    for shard in shards:
        count = shard.tokens
        low, high = max(start, first), min(stop, first + count)
        if low < high:
            with where.open_read(shard.files[0]) as f:
                f.seek(header + 2 * (low - first))
                for at in range(low, high, block):
                    ids = array("H")
                    ids.frombytes(f.read(2 * min(block, high - at)))
                    if sys.byteorder == "big":
                        ids.byteswap()
                    yield ids
        first += count


def read_tokens(
    folder: Path | str, start: int = 0, stop: int | None = None, *, split: str | None = None
) -> array[int]:
    """The ids start..stop of a finished run (of one split when `split`
    names it) as one array('H')."""
    out = array("H")
    for ids in iter_tokens(folder, start, stop, split=split):
        out.extend(ids)
    return out
