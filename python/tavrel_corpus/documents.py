"""The documents of an input, as segments of at most `piece_bytes` bytes.

A JSON line or a Parquet row is one document (its text field, as UTF-8); a
text file is one document, or one per line, or one per paragraph (lines up
to a blank line), as `split` says. A document longer than a piece is cut into
segments where a `Cut` says (pieces.py): for the encoding only where its ids
cannot change, so that a document has the ids of the whole however it is
cut. The cuts depend on the bytes, the model and the options only, never on
how the segments are encoded.

Files are read as streams, a block, a line or a Parquet batch at a time, so
memory stays bounded by a piece (or one record) whatever a file's size.
"""

from __future__ import annotations

import bz2
import gzip
import importlib
import io
import json
import lzma
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO, Any, NamedTuple, cast

import orjson

from ._codec import json_text_field
from .errors import CorpusError
from .inputs import Input, read_listed
from .pieces import Cut, Resume, line_cut

SPLITS = ("file", "line", "paragraph")
PARQUET_BATCH = 1024  # rows converted at a time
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
    return data


class Tally:
    """Records skipped under --skip-bad-records."""

    def __init__(self) -> None:
        self.skipped = 0


# --- opening -------------------------------------------------------------------


def _zstd(raw: IO[bytes]) -> IO[bytes]:
    try:
        import zstandard
    except ImportError:
        raise CorpusError(
            "reading .zst files needs zstandard: pip install 'tavrel[zstd]'", 2
        ) from None
    reader = zstandard.ZstdDecompressor().stream_reader(raw, read_across_frames=True)
    return io.BufferedReader(reader)  # type: ignore[arg-type,unused-ignore]


def open_stream(source: Input) -> IO[bytes]:
    """The decompressed bytes of a text or JSON Lines input."""
    if source.compression == ".gz":
        return cast(IO[bytes], gzip.open(source.path, "rb"))
    if source.compression == ".bz2":
        return cast(IO[bytes], bz2.open(source.path, "rb"))
    if source.compression == ".xz":
        return cast(IO[bytes], lzma.open(source.path, "rb"))
    raw = open(source.path, "rb")
    if source.compression == ".zst":
        try:
            return _zstd(raw)
        except BaseException:
            raw.close()
            raise
    return raw


def _is_read_failure(error: BaseException) -> bool:
    """Errors of a decompressor or Parquet reader on content that is not of
    its kind (or is cut short)."""
    names = {cls.__name__ for cls in type(error).__mro__}
    return bool(names & {"OSError", "EOFError", "LZMAError", "ZstdError", "ArrowException"})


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


def _text_documents(stream: IO[bytes], split: str, piece_bytes: int) -> Iterator[Iterator[bytes]]:
    if split == "file":
        yield iter(lambda: stream.read(piece_bytes), b"")
        return
    # A line longer than a piece comes in several reads of at most a piece.
    lines = iter(lambda: stream.readline(piece_bytes), b"")
    if split == "line":
        pending: list[bytes] = []
        for part in lines:
            if part.endswith(b"\n"):
                pending.append(part[:-1])
                if any(pending):
                    yield iter(pending)
                pending = []
            else:
                pending.append(part)
        if any(pending):
            yield iter(pending)
        return
    paragraph: list[bytes] = []
    whole_line = True  # `part` starts a line
    for part in lines:
        blank = whole_line and part.endswith(b"\n") and not part.strip()
        whole_line = part.endswith(b"\n")
        if blank:
            if paragraph:
                paragraph[-1] = paragraph[-1].removesuffix(b"\n")
                yield iter(paragraph)
            paragraph = []
        else:
            paragraph.append(part)
    if paragraph:
        paragraph[-1] = paragraph[-1].removesuffix(b"\n")
        yield iter(paragraph)


def _bad(source: Input, where: str, what: str, options: ReadOptions, tally: Tally) -> None:
    if not options.skip_bad_records:
        raise CorpusError(f"{source.path}, {where}: {what} (--skip-bad-records skips such records)")
    tally.skipped += 1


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


def _parse_json(line: memoryview) -> Any:
    """json.loads(line), its result or its error. orjson reads the lines it
    can, several times faster; a line it refuses (a bad one, or one that
    only json.loads reads, such as NaN or a lone surrogate) goes to
    json.loads, which reads it or says what is wrong."""
    try:
        return orjson.loads(line)
    except ValueError:
        pass
    try:
        return json.loads(bytes(line))
    except RecursionError:
        raise ValueError("nested too deeply") from None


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
        try:
            record = _parse_json(line)
        except ValueError as error:
            if bytes(line).strip():
                _bad(source, f"line {number}", f"not a JSON object ({error})", options, tally)
            continue
        text = record.get(field) if isinstance(record, dict) else None
        if not isinstance(text, str):
            what = (
                "not a JSON object"
                if not isinstance(record, dict)
                else f"no field {field!r}"
                if field not in record
                else f"field {field!r} is not a string"
            )
            _bad(source, f"line {number}", what, options, tally)
            continue
        yield iter((text.encode("utf-8", "surrogatepass"),))


def _parquet_documents(
    source: Input, options: ReadOptions, tally: Tally
) -> Iterator[Iterator[bytes]]:
    try:
        # Typed as Any: pyarrow carries no annotations.
        pyarrow: Any = importlib.import_module("pyarrow")
        parquet: Any = importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise CorpusError(
            "reading Parquet needs pyarrow: pip install 'tavrel[parquet]'", 2
        ) from None
    field = options.text_field
    # Pages read as they are decoded, on this thread: a column chunk read
    # ahead whole, and a pool of threads for one column, cost this process
    # a third more processor time, and it reads while the workers encode.
    with parquet.ParquetFile(source.path, pre_buffer=False) as table:
        schema = table.schema_arrow
        if field not in schema.names:
            raise CorpusError(
                f"{source.path} has no column {field!r} "
                f"(its columns: {', '.join(schema.names)}); choose one with "
                "--text-field"
            )
        kind = schema.field(field).type
        if not (pyarrow.types.is_string(kind) or pyarrow.types.is_large_string(kind)):
            raise CorpusError(f"{source.path}: column {field!r} holds {kind}, not strings")
        row = 0
        for batch in table.iter_batches(
            batch_size=PARQUET_BATCH, columns=[field], use_threads=False
        ):
            for text in _column_texts(pyarrow, batch.column(0)):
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
        if source.kind == "parquet":
            for document in _parquet_documents(source, options, tally):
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
        what = {"parquet": "a Parquet file", "jsonl": "JSON Lines", "text": "text"}[source.kind]
        packed = f" in {source.compression[1:]} form" if source.compression else ""
        detail = str(error) or type(error).__name__
        raise CorpusError(f"{source.path} cannot be read as {what}{packed}: {detail}") from None
