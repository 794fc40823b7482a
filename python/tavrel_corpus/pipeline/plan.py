"""Planning: the inputs' documents grouped into pieces, the unit of work.

The inputs' documents (io/documents.py) are read as segments of at most
`piece_bytes` bytes (a longer document is cut where its ids cannot change,
document_cut), and consecutive segments, of any number of documents and
files, are grouped into pieces of at most `piece_bytes` bytes (a segment
longer than that, where no cut is found, is a piece alone).

Invariant: the pieces follow from the inputs' bytes and the options alone,
never from how they are then encoded, so every way of running (any number
of workers, a Dask cluster, --resume) encodes the same pieces.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field

from .. import _codec
from ..io.cuts import Cut, Segment
from ..io.documents import Tally, WholeFile, read_segments, whole_file
from ..io.inputs import Input
from .options import EncodeOptions


@dataclass
class Piece:
    index: int
    segments: list[Segment | WholeFile] = field(default_factory=list)
    inputs: list[int] = field(default_factory=list)  # the input of each document end
    wholes: list[int] = field(default_factory=list)  # the input of each WholeFile
    size: int = 0
    sent: int = 0  # of `size`, the bytes of segments (a WholeFile goes as its path)
    skipped: int = 0  # bad records skipped while reading it


def plan_pieces(
    inputs: Iterable[Input], options: EncodeOptions, cut: Cut | None, tally: Tally | None = None
) -> Iterator[Piece]:
    """The pieces of the inputs in order. A piece ends before the segment
    that would take it past `piece_bytes`; a document longer than that is
    cut where `cut` says (document_cut), and a segment is longer than a
    piece where it finds no cut near enough. `tally` keeps the first bad
    record skipped (each piece counts its own)."""
    tally = Tally() if tally is None else tally
    piece = Piece(0)
    for number, source in enumerate(inputs):
        whole = whole_file(source, options.read, options.piece_bytes)
        segments: Iterable[Segment | WholeFile] = (
            (whole,)
            if whole
            else read_segments(source, options.read, options.piece_bytes, tally, cut)
        )
        for segment in segments:
            size = segment.size if isinstance(segment, WholeFile) else len(segment.data)
            if piece.segments and piece.size + size > options.piece_bytes:
                piece.skipped, tally.skipped = tally.skipped, 0
                yield piece
                piece = Piece(piece.index + 1)
            piece.segments.append(segment)
            piece.size += size
            if isinstance(segment, WholeFile):
                piece.wholes.append(number)
                piece.inputs.append(number)
            else:
                piece.sent += size
                if segment.last:
                    piece.inputs.append(number)
    piece.skipped = tally.skipped
    if piece.segments or piece.skipped:
        yield piece


class Listing:
    """The inputs as a listing finds them: iterating gives them all in
    order, listing more as it is asked; finish() lists the rest."""

    def __init__(self, stream: Iterator[Input]) -> None:
        self.stream = stream
        self.found: list[Input] = []

    def __iter__(self) -> Iterator[Input]:
        at = 0
        while True:
            if at == len(self.found):
                found = next(self.stream, None)
                if found is None:
                    return
                self.found.append(found)
            yield self.found[at]
            at += 1

    def finish(self) -> list[Input]:
        self.found.extend(self.stream)
        return self.found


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
