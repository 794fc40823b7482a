"""A piece's segments into ids, and what the encoding lost.

Each segment is normalised on its own (so an ill-formed tail of one document
never joins the next) and encoded on its own, so no merge crosses a document
edge or a segment cut. The ids of "begin" and "end" marks go before a
document's first segment and after its last. A chat marker that is a special
token of the model is an edge too: the segment is cut there into parts,
encoded on their own, and the marker becomes its id; a marker the model has
no token for becomes "^", as training reads it, and is counted.

The parts' texts are joined and encoded in one call that keeps their edges
(`encode_documents`): a piece of many small documents would otherwise spend
most of its time in the calls themselves.
"""

from __future__ import annotations

import re
import sys
from array import array
from collections.abc import Sequence
from dataclasses import dataclass
from itertools import accumulate
from typing import NamedTuple

from .. import _codec
from ..io.cuts import Segment
from .encoders import PieceEncoder

_REPLACEMENT = "\ufffd"
_REPLACEMENT_BYTES = _REPLACEMENT.encode()
_MARKER_START = b"<|im_"  # what both chat markers begin with


@dataclass(frozen=True)
class Marks:
    """Ids the encoding writes beside the text's own, and the ids that
    stand for a cluster the model did not know."""

    bos: int | None = None
    eos: int | None = None
    markers: tuple[
        tuple[str, int], ...
    ] = ()  # kept as these ids; the others: as training maps them
    unknown: tuple[int, ...] = ()


class PieceOutput(NamedTuple):
    ids: bytes  # little-endian uint16
    ends: list[int]  # token offsets in `ids` after each document that ends in the piece
    replaced: int  # input bytes replaced by U+FFFD
    unknown: int  # clusters the model did not know
    fingerprints: tuple[str, ...] = ()  # of the small files the worker read, where asked
    markers_replaced: int = 0  # chat markers the model has no token for: they became "^"


def replaced_bytes(data: bytes, text: str) -> int:
    """Bytes of `data` that decoding replaced by U+FFFD to give `text`."""
    added = text.count(_REPLACEMENT) - data.count(_REPLACEMENT_BYTES)
    if added == 0:
        return 0
    return len(data) + 3 * added - len(text.encode("utf-8", "surrogatepass"))


def _parts(marks: Marks, segments: Sequence[Segment]) -> tuple[list[bytes], list[int | None]]:
    """The segments cut at the kept chat markers: the parts' bytes, and for
    each part the id of the marker that follows it (None at a segment's
    end)."""
    if not marks.markers:
        return [s.data for s in segments], [None] * len(segments)
    parts: list[bytes] = []
    after: list[int | None] = []
    kept = {m.encode(): i for m, i in marks.markers}
    pattern = re.compile(b"(" + b"|".join(map(re.escape, kept)) + b")")
    for data, _, _ in segments:
        if _MARKER_START not in data:
            parts.append(data)
            after.append(None)
            continue
        # split() alternates the parts and the markers it cut at.
        for k, piece in enumerate(pattern.split(data)):
            if k % 2:
                after[-1] = kept[piece]
            else:
                parts.append(piece)
                after.append(None)
    return parts, after


def _encode_parts(
    encoder: PieceEncoder, marks: Marks, segments: Sequence[Segment]
) -> tuple[array[int], list[int], int, int]:
    """The ids of the segments, the token offset after each document that
    ends among them, the bytes replaced by U+FFFD and the markers made
    "^"."""
    parts, after = _parts(marks, segments)
    texts: list[str] = []
    replaced = carets = 0
    for data in parts:
        # The kept markers are cut out: what is left of them becomes "^".
        text, markers = _codec.normalise_counted(bytes(data))
        carets += markers
        if _REPLACEMENT in text:
            replaced += replaced_bytes(data, data.decode("utf-8", "replace"))
        texts.append(text)
    # Part ends in characters, as encode_documents takes them.
    ids, token_ends = encoder.encode_documents("".join(texts), list(accumulate(map(len, texts))))
    if marks.bos is None and marks.eos is None and len(parts) == len(segments):
        return ids, [e for e, s in zip(token_ends, segments) if s.last], replaced, carets
    out = array("H")
    ends: list[int] = []
    start = 0
    segment = iter(segments)
    _, first, last = next(segment, (b"", False, False))
    for marker, end in zip(after, token_ends):
        if first and marks.bos is not None:
            out.append(marks.bos)
        first = False
        out.extend(ids[start:end])
        start = end
        if marker is not None:
            out.append(marker)
            continue
        if last:
            if marks.eos is not None:
                out.append(marks.eos)
            ends.append(len(out))
        _, first, last = next(segment, (b"", False, False))
    return out, ends, replaced, carets


def encode_piece(encoder: PieceEncoder, marks: Marks, segments: Sequence[Segment]) -> PieceOutput:
    out, ends, replaced, carets = _encode_parts(encoder, marks, segments)
    if sys.byteorder == "big":
        out.byteswap()
    ids = out.tobytes()
    unknown = sum(_codec.count_id(ids, token) for token in marks.unknown)
    return PieceOutput(ids, ends, replaced, unknown, markers_replaced=carets)
