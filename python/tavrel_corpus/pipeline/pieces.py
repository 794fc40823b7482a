"""Cutting inputs into pieces, and the text a piece stands for.

How a document longer than a piece is cut into segments is a `Cut`: for
the encoding, only where the ids cannot change (`document_cut`); for
training, which joins the documents' bytes, anywhere (`line_cut`).

A piece is a byte range of one input. It ends after the last line feed that
lies within about `piece_bytes` of its start (after a line feed a grapheme
cluster always ends, and the chat markers hold none), so pieces never split a
cluster, a marker or a UTF-8 sequence. A line longer than a piece is cut
before its last space, or, lacking one, before the start of a UTF-8
sequence. The cuts depend on the bytes and `piece_bytes` only, never on how
the pieces are then encoded, so every way of running gives the same pieces.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import BinaryIO

from .. import _codec
from ..errors import CorpusError

# How far back from a piece's nominal end a line feed is looked for first;
# the whole piece is searched only when this tail holds none.
TAIL_BYTES = 1 << 16

# The chat markers that training turns into "^", from the core.
MARKERS: tuple[str, str] = _codec.chat_markers


# Where to go on looking for a cut in a document still being read.
Resume = tuple[int, int]
# cut(data, want, resume, final) -> (offset, resume): where to end the next
# segment of a document whose bytes from the segment's start are `data`
# (longer than `want`; `final`: the whole rest of the document), or 0 and
# where to go on from once more bytes are there.
Cut = Callable[[bytearray, int, "Resume | None", bool], "tuple[int, Resume | None]"]


def document_cut(model: bytes, encoding: str, markers_kept: bool) -> Cut | None:
    """The cut that keeps a document's ids, those of the whole document
    encoded at once: only where no merge of the model's learned order can
    cross and normalisation is the same on both sides
    (`_codec.DocumentCuts`). None for the exact encoding, whose ids follow
    the pair counts of the whole text, and for a model that is not plain:
    their documents stay whole."""
    if encoding != "learned":
        return None
    try:
        cuts = _codec.DocumentCuts(_codec.Encoder(model), markers_kept)
    except ValueError:
        return None
    return cuts.find


def line_cut(data: bytearray, want: int, resume: Resume | None, final: bool) -> tuple[int, None]:
    """After the last line feed in the first `want` bytes, else where a long
    line is cut (cut_long_line): for training, which only joins the bytes."""
    newline = data.rfind(b"\n", 0, want)
    return (newline + 1 if newline >= 0 else cut_long_line(data, want)), None


def normalise(data: bytes) -> str:
    """The text training makes of these bytes: ill-formed UTF-8 becomes
    U+FFFD (one per maximal ill-formed subpart), then each chat marker
    becomes "^". The core's own rule, as training applies it."""
    return _codec.normalise(bytes(data))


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
