"""Where a resumed run begins, checked against the inputs' pieces before
anything is written.

A resume skips the pieces before `next` (plan.py's pieces follow from the
inputs and the options alone), so what `next` counts of them can be told
from them: the bytes of text and the skipped records of the pieces before
it; with reorder.py's windows also where each window begins (the pieces
close a window once their text reaches --shuffle-window, or each piece
without --shuffle), the window's number, the piece where its first
document begins and the documents of each input before it. A state that
disagrees (a hand-edited manifest of an earlier release, which has no
digest, or inputs changed where their fingerprints do not look) is refused
rather than resumed into lost or duplicated documents.

In input order `next.skip` counts the ids of the piece at `next.piece`
already in the shards: the shards end with the ids of the pieces before
it and then the first `skip` ids of it. check_written encodes the piece
again, and the last piece before it that holds text, and compares their
ids with the tail of the last listed shards, reading only that tail.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable, Iterable, Iterator

from ..errors import CorpusError
from ..io.cuts import Segment
from ..io.manifest import Manifest, ResumeState
from ..io.shards import LLMC_HEADER_INTS
from ..io.storage import TEMPORARY, Folder
from .order_options import OrderOptions
from .plan import Piece
from .workers import Workers


class _Windows:
    """reorder.py's windows over the pieces, as DocumentWriter closes them."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.first = 0  # the open window's first piece
        self.number = 0
        self.bytes = 0
        self.start = 0  # where its first document begins
        self.open_since: int | None = None  # the piece the open document began in
        self.records: dict[str, int] = {}  # documents per input before the window
        self.pending: dict[str, int] = {}  # those of the open window

    def add(self, piece: Piece) -> None:
        if piece.segments:
            last = piece.segments[-1]
            if not (isinstance(last, Segment) and not last.last):
                self.open_since = None
            elif piece.inputs or self.open_since is None:
                self.open_since = piece.index
        for number in piece.inputs:
            self.pending[str(number)] = self.pending.get(str(number), 0) + 1
        self.bytes += piece.size
        if self.bytes >= self.size:
            self.close(piece.index + 1)

    def close(self, first: int) -> None:
        for key, count in self.pending.items():
            self.records[key] = self.records.get(key, 0) + count
        self.pending = {}
        self.number, self.first, self.bytes = self.number + 1, first, 0
        self.start = self.open_since if self.open_since is not None else first


def resume_point(
    pieces: Iterable[Piece],
    state: ResumeState,
    order: OrderOptions,
    where: str,
    written: Callable[[list[Piece]], None] | None = None,
) -> Iterator[Piece]:
    """The pieces from `state.piece` on, once the pieces before it are
    found to be what `state` counts (read now, before the run writes);
    refuses, naming `where` (the manifest) and the field, a state they do
    not agree with. In input order, `written` (check_written) is then given
    the last piece before `state.piece` that holds text and the piece at
    it, those of them there are."""
    window = state.window
    until = window.first if window is not None else state.piece
    windows = _Windows(order.shuffle_window if order.shuffle is not None else 0)
    stream = iter(pieces)
    kept: list[Piece] = []  # from state.piece up to `until`: reorder.py reads them again
    text = skipped = count = 0
    last: Piece | None = None  # the last piece before `until` that holds text
    for piece in stream:
        if piece.index >= until:
            kept.append(piece)
            break
        count = piece.index + 1
        text, skipped = text + piece.size, skipped + piece.skipped
        if piece.index >= state.piece:
            kept.append(piece)
        if window is not None:
            windows.add(piece)
        elif piece.segments:
            last = piece
    else:
        if count < until:
            field = "first" if window is not None else "piece"
            _refuse(where, f"next.{field} is {until:,}, past the {count:,} pieces of the inputs")
    field = "next.first" if window is not None else "next.piece"
    for key, found in (("text_bytes", text), ("skipped_records", skipped)):
        if getattr(state, key) != found:
            _refuse(
                where,
                f"next.{key} is {getattr(state, key):,}, but the {until:,} pieces before "
                f"{field} hold {found:,}",
            )
    if window is not None:
        _check_window(windows, state, until, count, where)
    elif written is not None:
        written([p for p in (last, *kept[:1]) if p is not None])
    return itertools.chain(kept, stream)


def check_written(
    folder: Folder, manifest: Manifest, pieces: list[Piece], workers: Workers, where: str
) -> None:
    """Refuses, naming `where` and next.skip, a state whose listed shards do
    not end with the ids of `pieces` (resume_point's: the last piece
    before `next.piece` that holds text, then the piece at it) up to
    `next.skip` ids into the piece at `next.piece`."""
    state = manifest.state
    if not manifest.shards and not state.skip:
        return
    outputs = workers.submit([p.segments for p in pieces]).result()
    before = b"".join(o.ids for p, o in zip(pieces, outputs) if p.index < state.piece)
    at = b"".join(o.ids for p, o in zip(pieces, outputs) if p.index == state.piece)
    if 2 * state.skip > len(at):
        _refuse(
            where,
            f"next.skip is {state.skip:,}, but piece {state.piece:,} encodes to "
            f"{len(at) // 2:,} ids",
        )
    expected = before + at[: 2 * state.skip]
    if _tail(folder, manifest, len(expected) // 2) != expected:
        _refuse(
            where,
            f"next.skip is {state.skip:,}, but the shards do not end with the first "
            f"{state.skip:,} ids of piece {state.piece:,}",
        )


def _tail(folder: Folder, manifest: Manifest, count: int) -> bytes:
    """The last `count` ids of the listed shards (fewer where they hold
    fewer), as little-endian uint16, read from each ids file under its name
    or the temporary one it has until it is renamed into place."""
    header = 4 * LLMC_HEADER_INTS if manifest.layout == "llmc" else 0
    parts: list[bytes] = []
    for shard in reversed(manifest.shards):
        if count <= 0:
            break
        take = min(count, shard.tokens)
        name = shard.files[0]
        if not folder.exists(name):
            name += TEMPORARY
        try:
            with folder.open_read(name) as file:
                file.seek(header + 2 * (shard.tokens - take))
                parts.append(file.read(2 * take))
        except OSError as error:
            raise CorpusError(f"cannot read {folder.location(name)}: {error}") from None
        count -= take
    return b"".join(reversed(parts))


def _check_window(
    windows: _Windows, state: ResumeState, until: int, count: int, where: str
) -> None:
    window = state.window
    assert window is not None
    if windows.first < until == count:
        # The run's last window, written at the end whatever its size.
        windows.close(until)
    if windows.first != until:
        _refuse(where, f"next.first is {until:,}, but a window begins at piece {windows.first:,}")
    if window.window != windows.number:
        _refuse(
            where,
            f"next.window is {window.window:,}, but {windows.number:,} windows "
            "come before next.first",
        )
    if state.piece != windows.start:
        _refuse(
            where,
            f"next.piece is {state.piece:,}, but the window's first document begins "
            f"in piece {windows.start:,}",
        )
    if window.records != windows.records:
        _refuse(where, f"next.records is {window.records}, but the pieces hold {windows.records}")


def _refuse(where: str, what: str) -> None:
    raise CorpusError(
        f"{where} does not agree with the inputs ({what}): it was changed after its run "
        "wrote it, or an input was; move the folder away, or encode into another folder"
    )
