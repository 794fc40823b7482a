"""A piece's segments into ids, and what the encoding lost.

Each segment is normalised on its own (so an ill-formed tail of one document
never joins the next) and encoded on its own, so no merge crosses a document
edge or a segment cut. The ids of "begin" and "end" marks go before a
document's first segment and after its last. A chat marker that is a special
token of the model is an edge too: the segment is cut there into parts,
encoded on their own, and the marker becomes its id; a marker the model has
no token for becomes "^", as training reads it, and is counted.

The parts are normalised and encoded in one native call that keeps their
edges (`_codec.encode_parts`), which also counts the unknown clusters in
the same pass over the ids and hands the ids back as the bytes to write: a
piece of many small documents would otherwise spend most of its time in the
calls themselves, and each str made, each copy and each pass over the ids in
Python cost the worker a share of the encoder's own time.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import NamedTuple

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
) -> tuple[bytes, list[int], int, int, int]:
    """The ids of the segments (little-endian uint16), the token offset
    after each document that ends among them, the bytes replaced by U+FFFD,
    the clusters the model did not know and the markers made "^"."""
    parts, after = _parts(marks, segments)
    # The kept markers are cut out: what is left of them becomes "^".
    ids, token_ends, carets, unknown, replacing = encoder.encode_parts(parts, marks.unknown)
    replaced = sum(replaced_bytes(parts[k], parts[k].decode("utf-8", "replace")) for k in replacing)
    if marks.bos is None and marks.eos is None and len(parts) == len(segments):
        return ids, [e for e, s in zip(token_ends, segments) if s.last], replaced, unknown, carets
    # The ids written between the parts' own count as unknown too where
    # they are among marks.unknown, as any id of the output does.
    unknowns = frozenset(marks.unknown)
    out = bytearray()
    ends: list[int] = []
    start = 0
    segment = iter(segments)
    _, first, last = next(segment, (b"", False, False))

    def put(token: int) -> None:
        nonlocal unknown
        out.extend(token.to_bytes(2, "little"))
        unknown += token in unknowns

    for marker, end in zip(after, token_ends):
        if first and marks.bos is not None:
            put(marks.bos)
        first = False
        out += ids[2 * start : 2 * end]
        start = end
        if marker is not None:
            put(marker)
            continue
        if last:
            if marks.eos is not None:
                put(marks.eos)
            ends.append(len(out) // 2)
        _, first, last = next(segment, (b"", False, False))
    return bytes(out), ends, replaced, unknown, carets


def encode_piece(encoder: PieceEncoder, marks: Marks, segments: Sequence[Segment]) -> PieceOutput:
    ids, ends, replaced, unknown, carets = _encode_parts(encoder, marks, segments)
    return PieceOutput(ids, ends, replaced, unknown, markers_replaced=carets)
