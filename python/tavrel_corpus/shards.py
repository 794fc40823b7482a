"""Shard files: the ids in order, cut into shards, in one of three layouts.

- "tavrel": shard-NNNNN.bin holds little-endian uint16 ids, and
  shard-NNNNN.index the token offsets (in the shard) after each document
  that ends in it, as little-endian uint64. A shard holds exactly
  `shard_tokens` ids (the last one fewer); a document may go on in the next.
- "llmc": shard-NNNNN.bin as llm.c and nanoGPT read it: 256 little-endian
  int32 (magic 20240520, version 1, the number of ids, zeros), then the ids
  as uint16. Cut like "tavrel".
- "megatron": shard-NNNNN.bin (the ids) and shard-NNNNN.idx in Megatron-Core's
  indexed-dataset layout, one sequence per document. A shard holds whole
  documents: it ends with the first document end at or past `shard_tokens`.

A shard is written under a temporary name and renamed once complete and
flushed; a full shard is completed only when the next id arrives (or at the
end), so every document end at its last offset is recorded in it.
"""

from __future__ import annotations

import contextlib
import os
import struct
import sys
from array import array
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

from .errors import CorpusError

FORMATS = ("tavrel", "llmc", "megatron")
TEMPORARY = ".tmp"
WRITE_BUFFER = 1 << 20

LLMC_MAGIC = 20240520
LLMC_VERSION = 1
LLMC_HEADER_INTS = 256
LLMC_MAX_TOKENS = (1 << 31) - 1

MEGATRON_MAGIC = b"MMIDIDX\x00\x00"
MEGATRON_VERSION = 1
MEGATRON_UINT16 = 8  # Megatron-Core's DType code of numpy.uint16


def shard_name(index: int) -> str:
    return f"shard-{index:05d}.bin"


def shard_files(layout: str, index: int) -> list[str]:
    """The files of shard `index`: its ids first."""
    name = shard_name(index)
    if layout == "tavrel":
        return [name, name.removesuffix(".bin") + ".index"]
    if layout == "megatron":
        return [name, name.removesuffix(".bin") + ".idx"]
    return [name]


def llmc_header(tokens: int) -> bytes:
    header = array("i", [0] * LLMC_HEADER_INTS)
    header[0], header[1], header[2] = LLMC_MAGIC, LLMC_VERSION, tokens
    return _little(header)


def megatron_index(ends: array[int]) -> bytes:
    """The .idx of a shard whose documents end at the token offsets `ends`,
    each document one sequence."""
    count = len(ends)
    lengths = array("i", (ends[k] - (ends[k - 1] if k else 0) for k in range(count)))
    pointers = array("q", (2 * (ends[k - 1] if k else 0) for k in range(count)))
    documents = array("q", range(count + 1))
    return b"".join(
        [
            MEGATRON_MAGIC,
            struct.pack("<Q", MEGATRON_VERSION),
            struct.pack("<B", MEGATRON_UINT16),
            struct.pack("<Q", count),
            struct.pack("<Q", count + 1),
            _little(lengths),
            _little(pointers),
            _little(documents),
        ]
    )


def _little(values: array[int]) -> bytes:
    if values.itemsize > 1 and sys.byteorder == "big":
        values = array(values.typecode, values)
        values.byteswap()
    return values.tobytes()


def _cannot_write(path: Path, error: OSError) -> CorpusError:
    return CorpusError(f"cannot write {path}: {error.strerror or error}")


@contextlib.contextmanager
def writing(path: Path) -> Iterator[None]:
    """Says which file a failed write was for (a full disk, say)."""
    try:
        yield
    except OSError as error:
        raise _cannot_write(path, error) from None


class ShardFile:
    """The shard being written: its ids under a temporary name, and the
    offsets of the document ends it holds."""

    def __init__(
        self, folder: Path, layout: str, index: int, names: list[str] | None = None
    ) -> None:
        self.folder, self.layout, self.index = folder, layout, index
        self.names = names or shard_files(layout, index)
        self.tokens = 0
        self.ends = array("Q")
        # A large buffer: a piece of many small documents comes in many writes.
        with writing(self._temporary(self.names[0])):
            self._file: BinaryIO = self._temporary(self.names[0]).open("wb", buffering=WRITE_BUFFER)
        if layout == "llmc":
            self._file.write(llmc_header(0))

    def _temporary(self, name: str) -> Path:
        return self.folder / (name + TEMPORARY)

    def write(self, ids: bytes | memoryview) -> None:
        try:
            self._file.write(ids)
        except OSError as error:  # not `writing`: this is called once per document
            raise _cannot_write(self._temporary(self.names[0]), error) from None
        self.tokens += len(ids) // 2

    def end_document(self) -> None:
        self.ends.append(self.tokens)

    def complete(self) -> None:
        """Writes the side file and flushes everything, under the temporary
        names (publish() gives the names)."""
        with writing(self._temporary(self.names[0])):
            self._complete()

    def _complete(self) -> None:
        if self.layout == "llmc":
            self._file.seek(0)
            self._file.write(llmc_header(self.tokens))
        self._file.flush()
        os.fsync(self._file.fileno())
        self._file.close()
        if len(self.names) > 1:
            side = _little(self.ends) if self.layout == "tavrel" else megatron_index(self.ends)
            with self._temporary(self.names[1]).open("wb") as f:
                f.write(side)
                f.flush()
                os.fsync(f.fileno())

    def temporaries(self) -> list[Path]:
        """The shard's files, complete, under their temporary names."""
        return [self._temporary(name) for name in self.names]

    def publish(self) -> None:
        """Gives the complete files their names."""
        with writing(self._temporary(self.names[0])):
            for name in self.names:
                os.replace(self._temporary(name), self.folder / name)

    def abandon(self) -> None:
        with contextlib.suppress(OSError):  # the failure being reported is the one that counts
            self._file.close()
        for name in self.names:
            self._temporary(name).unlink(missing_ok=True)

    def size_on_disk(self) -> int:
        """The size of the ids file once complete."""
        return 2 * self.tokens + (4 * LLMC_HEADER_INTS if self.layout == "llmc" else 0)
