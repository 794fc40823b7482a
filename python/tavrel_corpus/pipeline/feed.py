"""Scheduling: the pieces as tasks on the workers, their results taken back
in order.

Invariant: at most `window` tasks are in flight, each sending at most
`task_bytes` of input (or one piece) in at most `task_pieces` pieces
(schedule.py), so memory stays bounded by the window times the task size,
whatever the size of the corpus; results reach the writer in piece order.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING

from .piece_codec import PieceOutput
from .plan import Piece
from .progress import Progress
from .workers import PieceResult, Pieces, Workers
from .writer import Writer

if TYPE_CHECKING:
    from .reorder import DocumentWriter


class Feed:
    """The tasks of `pieces` on `workers`, at most `window` in flight, their
    results taken back in order."""

    def __init__(self, workers: Workers, pieces: Iterable[Piece]) -> None:
        self.workers = workers
        self.pending: deque[tuple[list[Piece], PieceResult]] = deque()
        self.jobs = self._tasks(iter(pieces))

    def _tasks(self, pieces: Iterator[Piece]) -> Iterator[list[Piece]]:
        """Runs of pieces that send at most `task_bytes` (or one piece) and
        hold at most `task_pieces`."""
        schedule = self.workers.schedule
        run: list[Piece] = []
        size = 0
        for piece in pieces:
            weight = piece.sent if schedule.reads_files else piece.size
            if run and (size + weight > schedule.task_bytes or len(run) == schedule.task_pieces):
                yield run
                run, size = [], 0
            run.append(piece)
            size += weight
        if run:
            yield run

    def fill(self) -> None:
        """Submits tasks until the window is full or the pieces run out."""
        while len(self.pending) < self.workers.schedule.window:
            job = next(self.jobs, None)
            if job is None:
                return
            segments: Pieces = [p.segments for p in job]
            self.pending.append((job, self.workers.submit(segments)))

    def results(self) -> Iterator[tuple[Piece, PieceOutput]]:
        """Each piece with its output, in order, keeping the workers busy."""
        self.fill()
        while self.pending:
            job, result = self.pending.popleft()
            outputs = result.result()
            self.fill()  # keep the workers busy while this process writes
            yield from zip(job, outputs)


def run_pieces(feed: Feed, writer: Writer | DocumentWriter, progress: Progress) -> None:
    """Writes the results of `feed` in order."""
    try:
        for piece, output in feed.results():
            if piece.segments:
                writer.add(piece, output)
            else:
                writer.skip_empty(piece)
            progress.advance(piece.size, len(output.ids) // 2)
        writer.finish()
    except BaseException:
        writer.abandon()
        raise
