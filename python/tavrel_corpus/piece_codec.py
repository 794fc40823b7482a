"""A piece's segments into ids, and what the encoding lost.

Each segment is normalised on its own (so an ill-formed tail of one document
never joins the next) and encoded on its own, so no merge crosses a document
edge or a segment cut. The ids of "begin" and "end" marks go before a
document's first segment and after its last; chat markers, when kept, are
edges too and become their special tokens' ids.

Without kept chat markers the segments' texts are joined and encoded in one
call that keeps their edges (`encode_documents`): a piece of many small
documents would otherwise spend most of its time in the calls themselves.
"""

from __future__ import annotations

import re
import sys
from array import array
from collections.abc import Sequence
from dataclasses import dataclass
from itertools import accumulate
from typing import NamedTuple

from . import _codec
from .documents import Segment
from .encoders import PieceEncoder
from .pieces import MARKERS, normalise

_REPLACEMENT = "\ufffd"
_REPLACEMENT_BYTES = _REPLACEMENT.encode()
_MARKER = re.compile("(" + "|".join(re.escape(m) for m in MARKERS) + ")")


@dataclass(frozen=True)
class Marks:
    """Ids the encoding writes beside the text's own, and the ids that
    stand for a cluster the model did not know."""

    bos: int | None = None
    eos: int | None = None
    markers: tuple[tuple[str, int], ...] = ()  # kept as these ids; none: as training maps them
    unknown: tuple[int, ...] = ()


class PieceOutput(NamedTuple):
    ids: bytes  # little-endian uint16
    ends: list[int]  # token offsets in `ids` after each document that ends in the piece
    replaced: int  # input bytes replaced by U+FFFD
    unknown: int  # clusters the model did not know
    fingerprints: tuple[str, ...] = ()  # of the small files the worker read, where asked


def replaced_bytes(data: bytes, text: str) -> int:
    """Bytes of `data` that decoding replaced by U+FFFD to give `text`."""
    added = text.count(_REPLACEMENT) - data.count(_REPLACEMENT_BYTES)
    if added == 0:
        return 0
    return len(data) + 3 * added - len(text.encode("utf-8", "surrogatepass"))


def _encode_marked(
    encoder: PieceEncoder, text: str, markers: dict[str, int], out: array[int]
) -> None:
    for k, part in enumerate(_MARKER.split(text)):
        if k % 2:
            out.append(markers[part])
        elif part:
            out.extend(encoder.encode(part))


def _encode_with_markers(
    encoder: PieceEncoder, marks: Marks, segments: Sequence[Segment]
) -> tuple[array[int], list[int], int]:
    out = array("H")
    ends: list[int] = []
    replaced = 0
    markers = dict(marks.markers)
    for data, first, last in segments:
        if first and marks.bos is not None:
            out.append(marks.bos)
        text = data.decode("utf-8", "replace")
        replaced += replaced_bytes(data, text)
        _encode_marked(encoder, text, markers, out)
        if last:
            if marks.eos is not None:
                out.append(marks.eos)
            ends.append(len(out))
    return out, ends, replaced


def _encode_joined(
    encoder: PieceEncoder, marks: Marks, segments: Sequence[Segment]
) -> tuple[array[int], list[int], int]:
    texts: list[str] = []
    replaced = 0
    for data, _, _ in segments:
        text = normalise(data)
        if _REPLACEMENT in text:
            replaced += replaced_bytes(data, data.decode("utf-8", "replace"))
        texts.append(text)
    # Segment ends in characters, as encode_documents takes them.
    ids, token_ends = encoder.encode_documents("".join(texts), list(accumulate(map(len, texts))))
    if marks.bos is None and marks.eos is None:
        return ids, [end for end, segment in zip(token_ends, segments) if segment.last], replaced
    out = array("H")
    ends: list[int] = []
    start = 0
    for (_, first, last), end in zip(segments, token_ends):
        if first and marks.bos is not None:
            out.append(marks.bos)
        out.extend(ids[start:end])
        start = end
        if last:
            if marks.eos is not None:
                out.append(marks.eos)
            ends.append(len(out))
    return out, ends, replaced


def encode_piece(encoder: PieceEncoder, marks: Marks, segments: Sequence[Segment]) -> PieceOutput:
    encode = _encode_with_markers if marks.markers else _encode_joined
    out, ends, replaced = encode(encoder, marks, segments)
    if sys.byteorder == "big":
        out.byteswap()
    ids = out.tobytes()
    unknown = sum(_codec.count_id(ids, token) for token in marks.unknown)
    return PieceOutput(ids, ends, replaced, unknown)
