"""How the pieces are handed to the workers: every scheduling setting of
`tavrel-corpus encode`, in one place.

A task is a run of consecutive pieces that sends at most `task_bytes` of
input (or one piece) in at most `task_pieces` pieces; at most `window` tasks
are in flight. Each piece is encoded on its own, so none of these settings
changes the ids: they decide only how busy the workers are kept and how
much memory the run takes (about `window` times `task_bytes` of input and
its ids).
"""

from __future__ import annotations

from dataclasses import dataclass

# A local task sends the bytes of at most this many pieces (of
# --piece-bytes): what a worker holds of its input at a time.
LOCAL_TASK_SENT_PIECES = 2
# Pieces per local task at most. A piece of small text files sends only
# their paths, and the worker reads them a piece at a time. The pool queues
# only a task or so for each worker beyond the one it runs, and each task
# costs this process's threads turns with the interpreter lock to send it
# and to take its result back: with a piece of files per task, a stretch of
# Python work here (listing a hundred thousand small files, writing their
# manifest) kept the workers waiting for their next piece. Sixteen pieces
# of the default size are some 0.15 s of work.
LOCAL_TASK_PIECES = 16
# Tasks in flight for each worker: enough to ride out this process writing
# a large manifest, and the bound on the results held in memory before they
# are written.
LOCAL_WINDOW_TASKS = 8

# Input bytes per Dask task: each task costs the scheduler and the client
# some milliseconds, so a task carries several pieces.
DASK_TASK_BYTES = 4 << 20
# Tasks in flight for each thread of the cluster's workers.
DASK_WINDOW_TASKS = 2


@dataclass(frozen=True)
class Schedule:
    """`window` tasks in flight at most, each of at most `task_bytes` sent
    and `task_pieces` pieces. Where the workers `reads_files`, a small text
    file goes as its path and sends nothing; otherwise as its bytes."""

    window: int
    task_bytes: int
    task_pieces: int
    reads_files: bool


def local_schedule(workers: int, piece_bytes: int) -> Schedule:
    """The schedule of `workers` processes on this machine, which read the
    small files they are given by path."""
    return Schedule(
        window=LOCAL_WINDOW_TASKS * workers,
        task_bytes=LOCAL_TASK_SENT_PIECES * piece_bytes,
        task_pieces=LOCAL_TASK_PIECES,
        reads_files=True,
    )


def dask_schedule(threads: int) -> Schedule:
    """The schedule of a Dask cluster of `threads` worker threads in all,
    which may not reach this machine's files: every byte is sent."""
    return Schedule(
        window=DASK_WINDOW_TASKS * threads,
        task_bytes=DASK_TASK_BYTES,
        task_pieces=DASK_TASK_BYTES,  # no cap beyond the bytes
        reads_files=False,
    )
