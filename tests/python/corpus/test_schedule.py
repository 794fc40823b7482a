"""The scheduling settings of `tavrel-corpus encode`: what each kind of
workers is given, the bound on what a run holds in memory."""

from __future__ import annotations

import pytest

from tavrel_corpus.pipeline.schedule import Schedule, dask_schedule, local_schedule

MIB = 1 << 20


@pytest.mark.parametrize(
    "schedule, window, task_bytes, task_pieces, reads_files",
    [
        # Local workers: 8 tasks in flight each, of two pieces' bytes or
        # sixteen pieces of small files (sent as paths).
        (local_schedule(1, 1 << 18), 8, 1 << 19, 16, True),
        (local_schedule(4, 1 << 18), 32, 1 << 19, 16, True),
        (local_schedule(2, 256), 16, 512, 16, True),
        # A Dask cluster: 2 tasks in flight a thread, of 4 MiB of bytes
        # whatever the pieces.
        (dask_schedule(1), 2, 4 * MIB, 4 * MIB, False),
        (dask_schedule(6), 12, 4 * MIB, 4 * MIB, False),
    ],
)
def test_schedules(schedule, window, task_bytes, task_pieces, reads_files):
    assert schedule == Schedule(window, task_bytes, task_pieces, reads_files)


@pytest.mark.parametrize("workers, piece_bytes", [(1, 1 << 18), (16, 1 << 18), (2, 1 << 24)])
def test_local_memory_is_bounded_by_workers_and_pieces(workers, piece_bytes):
    """docs/corpus.md's bounds: the input in flight is at most 16 pieces a
    worker (8 tasks of at most 2 pieces of bytes), and the ids waiting
    those of 128 pieces a worker (8 tasks of at most 16 pieces), whatever
    the corpus."""
    schedule = local_schedule(workers, piece_bytes)
    assert schedule.window * schedule.task_bytes == 16 * workers * piece_bytes
    assert schedule.window * schedule.task_pieces == 128 * workers
