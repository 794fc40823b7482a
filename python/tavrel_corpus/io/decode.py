"""Reading ids back from an output folder of `tavrel-corpus encode`, a
local folder or a URL (storage.py)."""

from __future__ import annotations

import codecs
import sys
from array import array
from collections.abc import Iterator
from pathlib import Path

from .. import _codec
from ..errors import CorpusError
from ..tokenizer.model import read_model
from .manifest import Manifest, read_manifest
from .shards import LLMC_HEADER_INTS
from .storage import Folder

BLOCK_TOKENS = 1 << 20  # ids decoded at a time


def _finished(folder: Folder | Path | str) -> Manifest:
    manifest = read_manifest(folder)
    if not manifest.get("complete"):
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
    manifest = _finished(where)
    header = 4 * LLMC_HEADER_INTS if manifest["options"]["format"] == "llmc" else 0
    total = int(manifest["tokens"])
    start, stop, _ = slice(start, stop).indices(total)
    first = 0
    for shard in manifest["shards"]:
        count = int(shard["tokens"])
        low, high = max(start, first), min(stop, first + count)
        if low < high:
            with where.open_read(shard["files"][0]) as f:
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


def parse_range(text: str) -> tuple[int, int | None]:
    """ "A:B", "A:" or ":B" as slice bounds."""
    first, colon, last = text.partition(":")
    try:
        if not colon:
            raise ValueError
        return (int(first) if first else 0), (int(last) if last else None)
    except ValueError:
        raise CorpusError(f"--tokens takes A:B, A: or :B with integers, not {text!r}", 2) from None


def decode(model_path: Path | None, folder: Path | str, tokens: str | None) -> None:
    """Writes the text of the ids to standard output as UTF-8; the model is
    the one the manifest names unless another is given. The ids are read
    as one stream of bytes across blocks and shard edges, so a character
    whose byte tokens lie on both sides of an edge comes out whole: the
    text is that of Tokenizer.decode of all the ids at once."""
    manifest = _finished(folder)
    if model_path is None:
        model_path = Path(manifest["model"])
        if not model_path.exists():
            raise CorpusError(
                f"{folder} was encoded with {model_path}, which is gone: "
                "name the model with --model"
            )
    model = read_model(model_path)
    if manifest["model_sha256"] != model.sha256:
        raise CorpusError(f"{folder} was encoded with another model than {model_path}")
    encoder = _codec.Encoder(model.data)
    start, stop = parse_range(tokens) if tokens else (0, None)
    out = sys.stdout.buffer
    # U+FFFD for each maximal ill-formed subpart, as Tokenizer.decode reads
    # the bytes, with a sequence cut by a block edge held back for the next.
    text = codecs.getincrementaldecoder("utf-8")("replace")
    try:
        for ids in iter_tokens(folder, start, stop):
            out.write(text.decode(encoder.decode_bytes(ids)).encode("utf-8"))
        out.write(text.decode(b"", final=True).encode("utf-8"))
    except ValueError as error:  # an id the model does not have
        raise CorpusError(f"decoding failed: {error}") from None
    out.flush()
