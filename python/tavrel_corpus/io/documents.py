"""The documents of an input, as segments of at most `piece_bytes` bytes.

A JSON line or a row of a Parquet or Arrow file is one document (its text
field, as UTF-8); a text file is one document, or one per line, or one per
paragraph (lines up to a blank line), as `split` says. A document longer than
a piece is cut into segments where a `Cut` says (cuts.py): for the encoding
only where its ids cannot change, so that a document has the ids of the whole
however it is cut. The cuts depend on the bytes, the model and the options
only, never on how the segments are encoded.

Files are read as streams, a block, a line or a Parquet or Arrow batch at a
time, so memory stays bounded by a piece (or one record, or an Arrow record
batch) whatever a file's size.
"""

from __future__ import annotations

import contextlib
import importlib
import os
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import IO, Any, NamedTuple

from .._codec import json_text_field
from ..errors import CorpusError
from .arrow_files import arrow_column, arrow_schema
from .cuts import Cut, Segment, cut_document, line_cut
from .fingerprints import read_listed
from .inputs import Input
from .json_text import record_text
from .kinds import COLUMNAR, HEAD, TAIL, content_name, overrides_name, sniff
from .storage import is_url, open_read
from .streams import bounded_lines, is_read_failure, open_stream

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
    lines = bounded_lines(stream, piece_bytes)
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
        if not is_read_failure(error):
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
