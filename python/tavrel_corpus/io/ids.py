"""Reading ids back from an output folder of `tavrel-corpus encode`, a
local folder or a URL (storage.py)."""

from __future__ import annotations

import sys
from array import array
from collections.abc import Iterator
from pathlib import Path

from ..errors import CorpusError
from .manifest import Manifest, load_manifest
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


def iter_tokens(
    folder: Path | str, start: int = 0, stop: int | None = None, block: int = BLOCK_TOKENS
) -> Iterator[array[int]]:
    """The ids start..stop (Python slice bounds, negative ones included) of
    a finished run, as arrays('H') of at most `block` ids, in order."""
    where = Folder(folder)
    manifest = finished(where)
    header = 4 * LLMC_HEADER_INTS if manifest.layout == "llmc" else 0
    total = manifest.tokens
    start, stop, _ = slice(start, stop).indices(total)
    first = 0
    for shard in manifest.shards:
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


def read_tokens(folder: Path | str, start: int = 0, stop: int | None = None) -> array[int]:
    """The ids start..stop of a finished run as one array('H')."""
    out = array("H")
    for ids in iter_tokens(folder, start, stop):
        out.extend(ids)
    return out
