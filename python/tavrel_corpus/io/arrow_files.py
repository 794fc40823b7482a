"""Arrow IPC files, in either of Arrow's two layouts: the file format
("ARROW1" at both ends, a footer that indexes the record batches) and the
stream format (messages one after the other, as Hugging Face datasets writes
its `data-NNNNN-of-NNNNN.arrow` and cache files). Both are read a record
batch at a time, through ordinary reads rather than a memory map (a file cut
short while mapped would end the process), and only the column asked for is
decoded. An object of a store is read through an fsspec file object, in
bounded blocks.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from .storage import is_url, open_read

FILE_MAGIC = b"ARROW1"
# What ends a stream: the continuation marker and a length of 0. A stream
# may lack it, but every writer that closes its stream writes it, and a
# reader that meets the end of the file takes the stream for whole, so a
# file cut between two messages is told by its absence. (Streams written
# before Arrow 0.15 have no continuation markers; their end, a length of 0,
# cannot be told from the padding of a message body.)
CONTINUATION = b"\xff\xff\xff\xff"
END = CONTINUATION + bytes(4)


def _open(pyarrow: Any, path: str) -> Any:
    if is_url(path):
        return pyarrow.PythonFile(open_read(path), mode="r")
    return pyarrow.OSFile(path, "r")


@contextmanager
def _reader(pyarrow: Any, path: str, options: Any = None) -> Iterator[tuple[Any, bool]]:
    """A reader of the Arrow IPC file at `path`, of the layout its first
    bytes show, and whether that is the file format."""
    with _open(pyarrow, path) as source:
        is_file = source.read(len(FILE_MAGIC)) == FILE_MAGIC
        source.seek(0)
        if is_file:
            yield pyarrow.ipc.open_file(source, options=options), True
        else:
            yield pyarrow.ipc.open_stream(source, options=options), False


def _batches(pyarrow: Any, path: str, options: Any) -> Iterator[Any]:
    with _reader(pyarrow, path, options) as (reader, is_file):
        if is_file:
            for number in range(reader.num_record_batches):
                yield reader.get_batch(number)
            return
        while True:
            try:
                yield reader.read_next_batch()
            except StopIteration:
                break
    with _open(pyarrow, path) as source:
        head = source.read(len(CONTINUATION))
        source.seek(max(source.size() - len(END), 0))
        tail = source.read()
    if head == CONTINUATION and tail != END:
        raise pyarrow.ArrowInvalid(
            "the stream ends without its end-of-stream marker: the file is cut short"
        )


def arrow_schema(pyarrow: Any, path: str) -> Any:
    """The schema of the Arrow IPC file at `path`."""
    with _reader(pyarrow, path) as (reader, _):
        return reader.schema


def arrow_column(pyarrow: Any, path: str, index: int) -> Iterator[Any]:
    """The arrays of column `index` of the Arrow IPC file at `path`, a
    record batch at a time."""
    options = pyarrow.ipc.IpcReadOptions(included_fields=[index])
    for batch in _batches(pyarrow, path, options):
        yield batch.column(0)
