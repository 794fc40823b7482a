"""Shard files: the ids in order, cut into shards, in one of four layouts.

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
- "datatrove": NNNNN_unshuffled.ds, .ds.index and .ds.metadata, the files of
  datatrove's tokenizer step (ds_files.py). A shard holds whole documents:
  it ends with the first document end past `shard_tokens`, the rule of the
  step's `max_tokens_per_file`.

A shard is written under a temporary name and renamed once complete and
flushed (on an object store, uploaded under its name as it is written: the
manifest says which shards are complete); a full shard is completed only
when the next id arrives (or at the end), so every document end at its last
offset is recorded in it.
"""

from __future__ import annotations

import contextlib
import struct
import sys
from array import array
from collections.abc import Iterator
from typing import IO

from ..errors import CorpusError
from .ds_files import ds_metadata, ds_names
from .fingerprints import file_fingerprint
from .inputs import examine
from .storage import Folder

FORMATS = ("tavrel", "llmc", "megatron", "datatrove")
# Layouts whose shards hold whole documents.
WHOLE_DOCUMENTS = ("megatron", "datatrove")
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
    if layout == "datatrove":
        return ds_names(index)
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


def _cannot_write(path: str, error: OSError) -> CorpusError:
    return CorpusError(f"cannot write {path}: {error.strerror or error}")


@contextlib.contextmanager
def writing(path: str) -> Iterator[None]:
    """Says which file a failed write was for (a full disk, say)."""
    try:
        yield
    except OSError as error:
        raise _cannot_write(path, error) from None


class ShardFile:
    """The shard being written: its ids under their staged name (the
    folder's), and the offsets of the document ends it holds."""

    def __init__(
        self,
        folder: Folder,
        layout: str,
        index: int,
        model_name: str = "",
        names: list[str] | None = None,
    ) -> None:
        self.folder, self.layout, self.index = folder, layout, index
        self.model_name = model_name  # what a datatrove shard's metadata names
        self.names = names or shard_files(layout, index)
        self.tokens = 0
        self.ends = array("Q")
        self._fingerprints: list[str] = []
        self._published = False
        # A large buffer: a piece of many small documents comes in many writes.
        with writing(self._temporary(self.names[0])):
            # llm.c's header, rewritten at the end, keeps an object from
            # being uploaded as it grows.
            self._file: IO[bytes] = folder.create(
                folder.staged(self.names[0]), WRITE_BUFFER, rewritten=layout == "llmc"
            )
        if layout == "llmc":
            self._file.write(llmc_header(0))

    def _temporary(self, name: str) -> str:
        return self.folder.location(self.folder.staged(name))

    def write(self, ids: bytes | memoryview) -> None:
        try:
            self._file.write(ids)
        except OSError as error:  # not `writing`: this is called once per document
            raise _cannot_write(self._temporary(self.names[0]), error) from None
        self.tokens += len(ids) // 2

    def end_document(self) -> None:
        self.ends.append(self.tokens)

    def full(self, cap: int) -> bool:
        """Whether the shard is complete once more ids come, with `cap`
        ids a shard."""
        if self.tokens < cap:
            return False
        if self.layout not in WHOLE_DOCUMENTS:
            return True
        at_end = bool(self.ends) and self.ends[-1] == self.tokens
        return at_end and (self.layout == "megatron" or self.tokens > cap)

    def complete(self) -> None:
        """Writes the side files and flushes everything, under the staged
        names (publish() gives the names)."""
        with writing(self._temporary(self.names[0])):
            self._complete()

    def _complete(self) -> None:
        if self.layout == "llmc":
            self._file.seek(0)
            self._file.write(llmc_header(self.tokens))
        self._seal(self.names[0], self._file)
        for name, side in zip(self.names[1:], self._sides()):
            self._write_whole(name, side)

    def _sides(self) -> list[bytes]:
        """The contents of the files beside the ids, in the order of `names`."""
        if self.layout == "tavrel":
            return [_little(self.ends)]
        if self.layout == "megatron":
            return [megatron_index(self.ends)]
        if self.layout == "datatrove":
            return [_little(self.ends), ds_metadata(self.model_name, self.tokens)]
        return []

    def _seal(self, name: str, file: IO[bytes]) -> None:
        if self.folder.remote:
            # The object's fingerprint from the local copy about to be
            # uploaded: the same bytes, without reading them back.
            file.flush()
            size = file.seek(0, 2)
            file.seek(0)  # a small file is read from where it stands
            self._fingerprints.append(file_fingerprint(file.fileno(), size))
        self.folder.seal(self.folder.staged(name), file)

    def fingerprints(self) -> list[str]:
        """The fingerprints of the complete files, as recorded for the shard."""
        if self._fingerprints:
            return list(self._fingerprints)
        return [examine(path).fingerprint or "" for path in self.temporaries()]

    def temporaries(self) -> list[str]:
        """The shard's files, complete, under their staged names."""
        return [self._temporary(name) for name in self.names]

    def add_file(self, name: str, data: bytes) -> None:
        """Writes one more file of the complete shard, `data` whole, under
        its staged name; it is then published, abandoned and fingerprinted
        with the others."""
        with writing(self._temporary(name)):
            self._write_whole(name, data)
        self.names.append(name)

    def _write_whole(self, name: str, data: bytes) -> None:
        """Writes `data` to `name` under its staged name, sealed."""
        file = self.folder.create(self.folder.staged(name), -1, rewritten=True)
        try:
            file.write(data)
        except BaseException:
            file.close()
            raise
        self._seal(name, file)

    def publish(self) -> None:
        """Gives the complete files their names, once the manifest lists them."""
        self._published = True
        with writing(self._temporary(self.names[0])):
            for name in self.names:
                self.folder.publish(name)

    def abandon(self) -> None:
        with contextlib.suppress(OSError):  # the failure being reported is the one that counts
            self._file.close()
        if self._published:
            return  # listed: an object under its own name is the one listed
        for name in self.names:
            with contextlib.suppress(OSError):
                self.folder.remove(self.folder.staged(name))

    def size_on_disk(self) -> int:
        """The size of the ids file once complete."""
        return 2 * self.tokens + (4 * LLMC_HEADER_INTS if self.layout == "llmc" else 0)
