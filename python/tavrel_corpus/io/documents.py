"""The documents of an input, as segments of at most `piece_bytes` bytes.

A JSON line or a row of a Parquet or Arrow file is one document (its text
field, as UTF-8); a text file is one document, or one per line, or one per
paragraph (lines up to a blank line), as `split` says. A document longer than
a piece is cut into segments where a `Cut` says (pieces.py): for the encoding
only where its ids cannot change, so that a document has the ids of the whole
however it is cut. The cuts depend on the bytes, the model and the options
only, never on how the segments are encoded.

Files are read as streams, a block, a line or a Parquet or Arrow batch at a
time, so memory stays bounded by a piece (or one record, or an Arrow record
batch) whatever a file's size.
"""

from __future__ import annotations

import bz2
import codecs
import contextlib
import gzip
import importlib
import io
import json
import lzma
import os
import re
import zlib
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import IO, Any, NamedTuple, cast

import orjson

from .._codec import json_text_field
from ..errors import CorpusError
from ..pipeline.pieces import Cut, Resume, line_cut
from .arrow_files import arrow_column, arrow_schema
from .inputs import Input, read_listed
from .kinds import COLUMNAR, HEAD, TAIL, content_name, overrides_name, sniff
from .storage import is_url, open_read

SPLITS = ("file", "line", "paragraph")
COLUMN_BATCH = 1024  # rows of a Parquet or Arrow file converted at a time
_LINE_FEED = 0x0A


@dataclass(frozen=True)
class ReadOptions:
    """What decides the documents; recorded in the manifest."""

    text_field: str = "text"
    split: str = "file"
    skip_bad_records: bool = False

    def as_json(self) -> dict[str, object]:
        return {
            "text_field": self.text_field,
            "split": self.split,
            "skip_bad_records": self.skip_bad_records,
        }


class Segment(NamedTuple):
    data: bytes
    first: bool  # starts its document
    last: bool  # ends its document


class WholeFile(NamedTuple):
    """A plain text file that is one document of at most a piece, planned
    from its listed size alone and read where it is encoded (`read_whole`):
    with many small files, opening and reading them is most of the work."""

    path: str
    size: int  # as listed


def whole_file(source: Input, options: ReadOptions, piece_bytes: int) -> WholeFile | None:
    """`source` as a WholeFile, when it is one segment whatever its bytes."""
    if source.kind != "text" or source.compression or options.split != "file":
        return None
    if is_url(source.path):
        return None  # read by this process: a worker may not reach the store
    return WholeFile(str(source.path), source.size) if source.size <= piece_bytes else None


def read_whole(file: WholeFile) -> bytes:
    """The bytes of `file`; refuses a file whose size is no longer the
    listed one, as its fingerprint and the plan of its pieces were taken
    from the file as listed."""
    try:
        fd = os.open(file.path, os.O_RDONLY)
        try:
            data = read_listed(fd, file.size)
        finally:
            os.close(fd)
    except OSError as error:
        raise CorpusError(
            f"{file.path} cannot be read as text: {str(error) or type(error).__name__}"
        ) from None
    if len(data) != file.size:
        raise CorpusError(
            f"{file.path} changed while it was read: {len(data):,} bytes"
            f"{' or more' if len(data) > file.size else ''}, listed with {file.size:,}"
        )
    content = sniff(data[:HEAD], data[-TAIL:], len(data))
    if overrides_name(content):
        # Listed by its name alone, as plain text: never read as such.
        raise CorpusError(
            f"{file.path} holds {content_name(content)}, though its name says plain text: "
            "name it for its content, or give it on the command line"
        )
    return data


class Tally:
    """Records skipped under --skip-bad-records: how many, and where and
    why the first of them was, for the run to say."""

    def __init__(self) -> None:
        self.skipped = 0
        self.first: str | None = None


# --- opening -------------------------------------------------------------------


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


def _is_read_failure(error: BaseException) -> bool:
    """Errors of a decompressor or Parquet reader on content that is not of
    its kind (or is cut short)."""
    names = {cls.__name__ for cls in type(error).__mro__}
    return isinstance(error, zlib.error) or bool(
        names & {"OSError", "EOFError", "LZMAError", "ZstdError", "ArrowException"}
    )


# --- cutting -------------------------------------------------------------------


def cut_document(blocks: Iterator[bytes], piece_bytes: int, cut: Cut | None) -> Iterator[Segment]:
    """The segments of one document given as consecutive blocks of bytes;
    an empty document is one empty segment. While more than `piece_bytes`
    bytes are held, a segment ends where `cut` says; without `cut` the
    document is one segment."""
    block = next(blocks, b"")
    following = next(blocks, None)
    if following is None and (cut is None or len(block) <= piece_bytes):
        yield Segment(block, True, True)
        return
    buffer = bytearray(block)
    first = True
    resume: Resume | None = None
    while True:
        final = following is None
        while cut is not None and len(buffer) > piece_bytes:
            at, resume = cut(buffer, piece_bytes, resume, final)
            if not at:
                break  # none in what is held yet
            yield Segment(bytes(memoryview(buffer)[:at]), first, False)
            del buffer[:at]
            first = False
        if following is None:
            break
        buffer += following
        following = next(blocks, None)
    yield Segment(bytes(buffer), first, True)


# --- documents by kind --------------------------------------------------------------


def _drop_break(parts: list[bytes]) -> list[bytes]:
    """The parts of a line, or of a paragraph's lines, without the line
    break that ends the last part: "\\n" or "\\r\\n", whose two bytes may
    fall in two parts (reads of at most a piece)."""
    last = parts[-1]
    if last.endswith(b"\n"):
        last = last[:-1]
        if last.endswith(b"\r"):
            last = last[:-1]
        elif not last and len(parts) > 1 and parts[-2].endswith(b"\r"):
            parts[-2] = parts[-2][:-1]
        parts[-1] = last
    return parts


def _text_documents(stream: IO[bytes], split: str, piece_bytes: int) -> Iterator[Iterator[bytes]]:
    if split == "file":
        yield iter(lambda: stream.read(piece_bytes), b"")
        return
    # A line longer than a piece comes in several reads of at most a piece.
    # A line ends in "\n" or "\r\n", which is no part of its document.
    lines = iter(lambda: stream.readline(piece_bytes), b"")
    if split == "line":
        pending: list[bytes] = []
        for part in lines:
            pending.append(part)
            if part.endswith(b"\n"):
                if any(_drop_break(pending)):
                    yield iter(pending)
                pending = []
        if any(pending):
            yield iter(pending)
        return
    paragraph: list[bytes] = []
    spaces: list[bytes] = []  # the line read so far, when it is white space only
    whole_line = True  # `part` starts a line
    for part in lines:
        starts, whole_line = whole_line, part.endswith(b"\n")
        if (starts or spaces) and not part.strip():
            spaces.append(part)
            if whole_line:  # a blank line ("\r\n" is white space too)
                if paragraph:
                    yield iter(_drop_break(paragraph))
                paragraph, spaces = [], []
            continue
        paragraph += spaces
        paragraph.append(part)
        spaces = []
    paragraph += spaces
    if paragraph:
        yield iter(_drop_break(paragraph))


def _bad(source: Input, where: str, what: str, options: ReadOptions, tally: Tally) -> None:
    if not options.skip_bad_records:
        raise CorpusError(f"{source.path}, {where}: {what} (--skip-bad-records skips such records)")
    tally.skipped += 1
    if tally.first is None:
        tally.first = f"{source.path}, {where}: {what}"


# JSON Lines are read in blocks of about this many decompressed bytes: far
# fewer calls into the decompressor than a line at a time.
LINES_BLOCK = 1 << 20


def _lines(stream: IO[bytes]) -> Iterator[memoryview]:
    """The lines of `stream` without their line feeds (the last one also
    when the stream does not end with one), as views of the blocks read:
    a line is copied only where it spans two blocks."""
    parts: list[bytes] = []  # of a line that spans blocks
    while block := stream.read(LINES_BLOCK):
        end = block.find(b"\n")
        if end < 0:
            parts.append(block)
            continue
        view = memoryview(block)
        if parts:
            parts.append(block[:end])
            yield memoryview(b"".join(parts))
            parts = []
        else:
            yield view[:end]
        at = end + 1
        while (end := block.find(b"\n", at)) >= 0:
            yield view[at:end]
            at = end + 1
        if at < len(block):
            parts.append(block[at:])
    if parts:
        yield memoryview(b"".join(parts))


# What a lone surrogate of a JSON string (an escaped one: json.loads pairs
# the others) is written as: a byte no UTF-8 text holds, which the decoding
# makes one U+FFFD and counts as one replaced byte, as the native reader
# writes it (text/json_field.h) and as `Tokenizer` reads a str's.
LONE_SURROGATE = b"\xff"


def _lone_surrogates(error: UnicodeError) -> tuple[bytes, int]:
    assert isinstance(error, UnicodeEncodeError)
    return LONE_SURROGATE * (error.end - error.start), error.end


codecs.register_error("tavrel.lone_surrogate", _lone_surrogates)


def _utf8(text: str) -> bytes:
    return text.encode("utf-8", "tavrel.lone_surrogate")


def _parse_json(line: memoryview) -> tuple[Any, Callable[[str], bytes]]:
    """json.loads(line), its result or its error, and the function that
    gives the bytes of one of its strings. orjson reads the lines it can,
    several times faster; a line it refuses (a bad one, or one that only
    json.loads reads, such as NaN or a lone surrogate) goes to json.loads,
    which reads it or says what is wrong. A line that is not UTF-8 is read
    as _parse_raw() says: decoded strictly here, as json.loads would read
    the bytes of a surrogate (ED A0 80) as an escaped one."""
    try:
        return orjson.loads(line), _utf8
    except ValueError:
        pass
    data = bytes(line)
    try:
        return json.loads(data.decode(json.detect_encoding(data))), _utf8
    except UnicodeDecodeError:
        return _parse_raw(data)
    except RecursionError:
        raise ValueError("nested too deeply") from None


_RAW = re.compile("[\udc80-\udcff]")


def _parse_raw(data: bytes) -> tuple[Any, Callable[[str], bytes]]:
    """A JSON line that is not UTF-8, read as the native reader reads it:
    the bytes of a string that are not UTF-8 are kept as they are, for the
    encoding to replace and count as it does in plain text. Each such byte
    becomes, in the text given to json.loads, a mark (a private-use
    character the line holds neither as itself nor as an escape) and the
    byte's lone surrogate, so that none is taken for an escaped surrogate."""
    text = data.removeprefix(b"\xef\xbb\xbf").decode("utf-8", "surrogateescape")
    lowered = text.lower()
    mark = next(
        (
            chr(code)
            for code in range(0xE000, 0xF900)
            if chr(code) not in text and f"\\u{code:04x}" not in lowered
        ),
        None,
    )
    if mark is None:
        raise ValueError("not UTF-8, and too varied to read")
    try:
        record = json.loads(_RAW.sub(lambda raw: mark + raw[0], text))
    except RecursionError:
        raise ValueError("nested too deeply") from None
    except ValueError:
        json.loads(text)  # its error, at the places of the line itself
        raise

    def raw_bytes(value: str) -> bytes:
        first, *rest = value.split(mark)
        parts = [_utf8(first)]
        for part in rest:
            parts += [bytes([ord(part[0]) - 0xDC00]), _utf8(part[1:])]
        return b"".join(parts)

    return record, raw_bytes


def record_text(line: memoryview, field: str) -> bytes | str:
    """The bytes of string field `field` of a JSON line read whole, or what
    is wrong with the line."""
    try:
        record, text_bytes = _parse_json(line)
    except ValueError as error:
        return f"not a JSON object ({error})"
    text = record.get(field) if isinstance(record, dict) else None
    if isinstance(text, str):
        return text_bytes(text)
    if not isinstance(record, dict):
        return "not a JSON object"
    return f"no field {field!r}" if field not in record else f"field {field!r} is not a string"


def _jsonl_documents(
    source: Input, stream: IO[bytes], options: ReadOptions, tally: Tally
) -> Iterator[Iterator[bytes]]:
    field = options.text_field
    number = 0
    for line in _lines(stream):
        number += 1
        # The field straight from the line's bytes, for a line that is
        # plainly a record; any other line, a bad one included, is read whole.
        fast = json_text_field(line, field)
        if fast is not None:
            yield iter((fast,))
            continue
        text = record_text(line, field)
        if isinstance(text, bytes):
            yield iter((text,))
        elif text.startswith("not a JSON object (") and not bytes(line).strip():
            continue  # a blank line
        else:
            if source.compression and not options.skip_bad_records:
                # A damaged stream may give bad lines before its check fails
                # (a checksum at its end): that failure is what to report.
                while stream.read(LINES_BLOCK):
                    pass
            _bad(source, f"line {number}", text, options, tally)


def _pyarrow(what: str) -> Any:
    try:
        # Typed as Any: pyarrow carries no annotations.
        return importlib.import_module("pyarrow")
    except ImportError:
        raise CorpusError(
            f"reading {what} needs pyarrow: pip install 'tavrel[parquet]'", 2
        ) from None


def _text_column(source: Input, pyarrow: Any, schema: Any, field: str) -> int:
    """The index of the column `field` of a file of `schema`, which must be
    one column of strings."""
    if field not in schema.names:
        raise CorpusError(
            f"{source.path} has no column {field!r} "
            f"(its columns: {', '.join(schema.names)}); choose one with "
            "--text-field"
        )
    if schema.names.count(field) > 1:
        raise CorpusError(f"{source.path} has {schema.names.count(field)} columns {field!r}")
    kind = schema.field(field).type
    if not _is_text(pyarrow, kind):
        raise CorpusError(f"{source.path}: column {field!r} holds {kind}, not strings")
    return int(schema.get_field_index(field))


def _is_text(pyarrow: Any, kind: Any) -> bool:
    types = pyarrow.types
    if types.is_dictionary(kind):
        return _is_text(pyarrow, kind.value_type)
    is_view = getattr(types, "is_string_view", None)  # Arrow 16 and later
    return bool(types.is_string(kind) or types.is_large_string(kind) or (is_view and is_view(kind)))


def _column_documents(
    source: Input, pyarrow: Any, arrays: Iterable[Any], options: ReadOptions, tally: Tally
) -> Iterator[Iterator[bytes]]:
    """The documents of a column of strings given as consecutive arrays,
    each row one, its row counted from 1."""
    field = options.text_field
    row = 0
    for column in arrays:
        if not (pyarrow.types.is_string(column.type) or pyarrow.types.is_large_string(column.type)):
            column = column.cast(pyarrow.large_string())
        for at in range(0, len(column), COLUMN_BATCH):
            for text in _column_texts(pyarrow, column.slice(at, COLUMN_BATCH)):
                row += 1
                if text is None:
                    _bad(source, f"row {row}", f"field {field!r} is null", options, tally)
                elif isinstance(text, UnicodeDecodeError):
                    _bad(
                        source,
                        f"row {row}",
                        f"field {field!r} is not UTF-8 ({text})",
                        options,
                        tally,
                    )
                else:
                    yield iter((text,))


def _parquet_documents(
    source: Input, options: ReadOptions, tally: Tally
) -> Iterator[Iterator[bytes]]:
    pyarrow = _pyarrow("Parquet")
    parquet: Any = importlib.import_module("pyarrow.parquet")
    field = options.text_field
    # Pages read as they are decoded, on this thread: a column chunk read
    # ahead whole, and a pool of threads for one column, cost this process
    # a third more processor time, and it reads while the workers encode.
    with contextlib.ExitStack() as stack:
        where: Any = (
            stack.enter_context(open_read(source.path)) if is_url(source.path) else source.path
        )
        table = stack.enter_context(parquet.ParquetFile(where, pre_buffer=False))
        _text_column(source, pyarrow, table.schema_arrow, field)
        batches = table.iter_batches(batch_size=COLUMN_BATCH, columns=[field], use_threads=False)
        yield from _column_documents(
            source, pyarrow, (batch.column(0) for batch in batches), options, tally
        )


def _arrow_documents(
    source: Input, options: ReadOptions, tally: Tally
) -> Iterator[Iterator[bytes]]:
    pyarrow = _pyarrow("Arrow files")
    importlib.import_module("pyarrow.ipc")
    schema = arrow_schema(pyarrow, source.path)
    index = _text_column(source, pyarrow, schema, options.text_field)
    yield from _column_documents(
        source, pyarrow, arrow_column(pyarrow, source.path, index), options, tally
    )


def _column_texts(pyarrow: Any, column: Any) -> Iterator[bytes | UnicodeDecodeError | None]:
    """The UTF-8 bytes of each row of a string column, or None where it is
    null, cut from the column's own buffers: no str is made only to be
    encoded again. A column that is not all valid UTF-8 (a Parquet file may
    hold any bytes there) gives the error of each row that is not."""
    try:
        column.validate(full=True)
    except pyarrow.ArrowInvalid:
        for value in column.cast(pyarrow.large_binary()).to_pylist():
            try:
                if value is not None:
                    value.decode()
            except UnicodeDecodeError as error:
                yield error
            else:
                yield value
        return
    size = len(column)
    if size == 0:
        return
    _, offsets_buffer, data_buffer = column.buffers()
    wide = pyarrow.types.is_large_string(column.type)
    offsets = memoryview(offsets_buffer).cast("q" if wide else "i")
    offsets = offsets[column.offset : column.offset + size + 1]
    data = memoryview(data_buffer if data_buffer is not None else b"")
    valid = column.is_valid().to_pylist() if column.null_count else None
    start = offsets[0]
    for k in range(size):
        end = offsets[k + 1]
        yield bytes(data[start:end]) if valid is None or valid[k] else None
        start = end


def read_segments(
    source: Input,
    options: ReadOptions,
    piece_bytes: int,
    tally: Tally,
    cut: Cut | None = line_cut,
) -> Iterator[Segment]:
    """The segments of the documents of `source`, in order, a document
    longer than `piece_bytes` cut where `cut` says. Raises
    CorpusError, with the path, when the content is not of the input's kind
    or a record is bad (unless skipped)."""
    try:
        if source.kind in COLUMNAR:
            read = _parquet_documents if source.kind == "parquet" else _arrow_documents
            for document in read(source, options, tally):
                yield from cut_document(document, piece_bytes, cut)
            return
        with open_stream(source) as stream:
            documents = (
                _jsonl_documents(source, stream, options, tally)
                if source.kind == "jsonl"
                else _text_documents(stream, options.split, piece_bytes)
            )
            for document in documents:
                yield from cut_document(document, piece_bytes, cut)
    except CorpusError:
        raise
    except Exception as error:
        if not _is_read_failure(error):
            raise
        what = {
            "parquet": "a Parquet file",
            "arrow": "an Arrow IPC file",
            "jsonl": "JSON Lines",
            "text": "text",
        }[source.kind]
        packed = f" in {source.compression[1:]} form" if source.compression else ""
        detail = str(error) or type(error).__name__
        raise CorpusError(f"{source.path} cannot be read as {what}{packed}: {detail}") from None
