"""The decompressed bytes of an input: plain, .gz, .bz2, .xz or .zst, from a
file or an object store, read as a stream so that memory stays bounded by a
block whatever the input's size."""

from __future__ import annotations

import bz2
import contextlib
import gzip
import io
import lzma
import zlib
from collections.abc import Iterator
from typing import IO, Any, cast

from ..errors import CorpusError
from .inputs import Input
from .storage import open_read

# Compressed bytes read at a time from a .zst file.
ZSTD_READ = 1 << 17


class _ZstdStream(io.RawIOBase):
    """The decompressed bytes of a zstd file of one frame or more. Unlike
    zstandard's stream reader, it fails where the file ends inside a frame
    (a file cut short), rather than end there as if the stream were whole."""

    def __init__(self, raw: IO[bytes], zstandard: Any) -> None:
        self._raw, self._context = raw, zstandard.ZstdDecompressor()
        self._frame = self._context.decompressobj()
        self._inside = False  # some of the current frame has been read
        self._out = memoryview(b"")

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        while not self._out:
            compressed = self._raw.read(ZSTD_READ)
            if not compressed:
                if self._inside:
                    raise EOFError("the file ends inside a zstd frame: it is cut short")
                return 0
            self._out = memoryview(self._decompress(compressed))
        n = min(len(buffer), len(self._out))
        buffer[:n] = self._out[:n]
        self._out = self._out[n:]
        return n

    def _decompress(self, compressed: bytes) -> bytes:
        parts = []
        while compressed:
            self._inside = True
            parts.append(self._frame.decompress(compressed))
            if not self._frame.eof:
                break
            compressed = self._frame.unused_data
            self._frame, self._inside = self._context.decompressobj(), False
        return b"".join(parts)

    def close(self) -> None:
        self._raw.close()
        super().close()


def _zstd(raw: IO[bytes]) -> IO[bytes]:
    try:
        import zstandard
    except ImportError:
        raise CorpusError(
            "reading .zst files needs zstandard: pip install 'tavrel[zstd]'", 2
        ) from None
    return io.BufferedReader(_ZstdStream(raw, zstandard), ZSTD_READ)


@contextlib.contextmanager
def open_stream(source: Input) -> Iterator[IO[bytes]]:
    """The decompressed bytes of a text or JSON Lines input, a file or an
    object (read in blocks of storage.READ_BLOCK)."""
    with open_read(source.path) as raw:
        if source.compression == ".gz":
            stream = cast(IO[bytes], gzip.GzipFile(fileobj=raw, mode="rb"))
        elif source.compression == ".bz2":
            stream = cast(IO[bytes], bz2.BZ2File(raw, "rb"))
        elif source.compression == ".xz":
            stream = cast(IO[bytes], lzma.LZMAFile(raw, "rb"))
        elif source.compression == ".zst":
            stream = _zstd(raw)
        else:
            stream = raw
        with stream:
            yield stream


# Bytes read at a time by bounded_lines.
LINES_READ = 1 << 16


def bounded_lines(stream: IO[bytes], limit: int) -> Iterator[bytes]:
    """The lines of `stream`, each with its "\\n", a line longer than `limit`
    bytes in reads of `limit` bytes: what readline(limit) gives, for any
    stream that reads (fsspec's files take no size in readline)."""
    pending, at, ended = b"", 0, False
    size = max(limit, LINES_READ)
    while True:
        end = pending.find(b"\n", at, at + limit)
        if end >= 0:
            yield pending[at : end + 1]
            at = end + 1
        elif len(pending) - at >= limit:
            yield pending[at : at + limit]
            at += limit
        elif ended:
            if at < len(pending):
                yield pending[at:]
            return
        else:
            block = stream.read(size)
            ended = not block
            pending, at = pending[at:] + block, 0


def is_read_failure(error: BaseException) -> bool:
    """Errors of a decompressor or Parquet reader on content that is not of
    its kind (or is cut short)."""
    names = {cls.__name__ for cls in type(error).__mro__}
    return isinstance(error, zlib.error) or bool(
        names & {"OSError", "EOFError", "LZMAError", "ZstdError", "ArrowException"}
    )
