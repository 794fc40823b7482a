"""Where a document's bytes are cut into segments.

A document longer than a piece is cut into segments of about `piece_bytes`
where a `Cut` says (cut_document): for the encoding, only where its ids
cannot change (pipeline/plan.py's document_cut, from the core); for
training, which only joins the documents' bytes, after a line feed, else
before a space or the start of a UTF-8 sequence (`line_cut`). The cuts
depend on the bytes, the model and `piece_bytes` only, never on how the
segments are then encoded, so every way of running gives the same segments.

`cut_pieces` cuts a whole file by `line_cut`'s rule, for the benchmarks
that encode pieces of a file bare.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import BinaryIO, NamedTuple

from ..errors import CorpusError

# How far back from a piece's nominal end a line feed is looked for first;
# the whole piece is searched only when this tail holds none.
TAIL_BYTES = 1 << 16

# Where to go on looking for a cut in a document still being read.
Resume = tuple[int, int]
# cut(data, want, resume, final) -> (offset, resume): where to end the next
# segment of a document whose bytes from the segment's start are `data`
# (longer than `want`; `final`: the whole rest of the document), or 0 and
# where to go on from once more bytes are there.
Cut = Callable[[bytearray, int, "Resume | None", bool], "tuple[int, Resume | None]"]


class Segment(NamedTuple):
    data: bytes
    first: bool  # starts its document
    last: bool  # ends its document


def line_cut(data: bytearray, want: int, resume: Resume | None, final: bool) -> tuple[int, None]:
    """After the last line feed in the first `want` bytes, else where a long
    line is cut (cut_long_line): for training, which only joins the bytes."""
    newline = data.rfind(b"\n", 0, want)
    return (newline + 1 if newline >= 0 else cut_long_line(data, want)), None


def _is_continuation(byte: int) -> bool:
    return byte & 0xC0 == 0x80


def cut_pieces(file: BinaryIO, size: int, piece_bytes: int) -> Iterator[tuple[int, int]]:
    """Yields (offset, length) of the pieces of a file of `size` bytes, in
    order, covering it whole. Reads only what it needs to find the cuts:
    usually the last 64 KiB before each nominal end."""
    offset = 0
    while offset < size:
        end = offset + piece_bytes
        if end >= size:
            yield offset, size - offset
            return
        # Try the tail first: it almost always holds a line feed.
        tail_start = max(offset, end - TAIL_BYTES)
        file.seek(tail_start)
        tail = _read_exactly(file, end + 1 - tail_start)  # and the next piece's first byte
        newline = tail.rfind(b"\n", 0, end - tail_start)
        if newline >= 0:
            length = tail_start + newline + 1 - offset
        else:
            if tail_start > offset:
                file.seek(offset)
                tail = _read_exactly(file, end + 1 - offset)
            length = cut_long_line(tail, piece_bytes)
        yield offset, length
        offset += length


def cut_long_line(window: bytes | bytearray, piece_bytes: int) -> int:
    """Length of a piece whose first `piece_bytes` bytes hold no line feed;
    `window` holds those bytes and the one after them."""
    space = window.rfind(b" ", 0, piece_bytes)
    if space > 0:
        return space
    # Before a byte that is not a continuation byte: such a byte never
    # continues a sequence or an ill-formed subpart. A sequence holds at most
    # three continuation bytes, so a fourth one in a row is a stray that
    # stands alone, and cutting before it is as safe.
    for cut in range(piece_bytes, max(piece_bytes - 4, 0), -1):
        if not _is_continuation(window[cut]):
            return cut
    return piece_bytes


def _read_exactly(file: BinaryIO, n: int) -> bytes:
    data = file.read(n)
    if len(data) != n:
        raise CorpusError(f"{getattr(file, 'name', 'an input')} changed while it was read")
    return data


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
