"""Where pieces are encoded: processes on this machine, or a Dask cluster.

Both run the same encoder on the same pieces and hand back the same bytes;
only the way the pieces travel differs. This process reads the inputs and
sends each piece's segments with its task, except that a small plain text
file goes as its path and size to the processes on this machine, which read
it (to a Dask cluster it goes as bytes: its workers need no access to the
corpus); the model's bytes go to every worker once (as the pool's start
argument, or scattered to a Dask cluster), where each worker process builds
its encoder on first use and keeps it. The processes on this machine also
examine the input files before any piece is sent; a small text file they
only look up then, and take its fingerprint where they read it to encode
it.
"""

from __future__ import annotations

import ctypes
import importlib
import multiprocessing
import os
import signal
from collections import deque
from collections.abc import Iterable, Iterator
from concurrent.futures import Future, ProcessPoolExecutor
from typing import Any, Protocol

from ..errors import CorpusError
from ..io.cuts import Segment
from ..io.documents import WholeFile, read_whole
from ..io.fingerprints import fingerprint_of
from ..io.inputs import Examined, examine_all
from .encoders import PieceEncoder, encoder_for
from .piece_codec import Marks, PieceOutput, encode_piece
from .schedule import Schedule, dask_schedule, local_schedule


class PieceResult(Protocol):
    def result(self) -> list[PieceOutput]: ...


Pieces = list[list[Segment | WholeFile]]  # consecutive pieces, each a list of segments


def read_files(pieces: Pieces) -> list[list[Segment]]:
    """The pieces with each WholeFile read: a segment that is a document."""
    return [
        [Segment(read_whole(s), True, True) if isinstance(s, WholeFile) else s for s in piece]
        for piece in pieces
    ]


class Workers(Protocol):
    """Encodes pieces somewhere, a task (a run of consecutive pieces) at a
    time, as `schedule` says (schedule.py); a task's result is each piece's
    output."""

    schedule: Schedule

    def submit(self, pieces: Pieces) -> PieceResult: ...

    def close(self) -> None: ...


# --- processes on this machine ---------------------------------------------

_encoder: PieceEncoder | None = None
_marks = Marks()


def die_with_parent(parent: int) -> None:
    """Asks the kernel to kill this worker when the process that started it
    dies, even by SIGKILL, so no worker outlives a killed run."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass  # not Linux: workers then end when their queue closes
    if os.getppid() != parent:
        os._exit(1)


def _start_local(parent: int, encoding: str, model_sha256: str, model: bytes, marks: Marks) -> None:
    global _encoder, _marks
    # Ignored before anything else: a Ctrl-C in the first instant reaches
    # the workers too, and the parent is the one that reports it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    die_with_parent(parent)
    _encoder = encoder_for(encoding, model_sha256, model)
    _marks = marks


def _encode_local(pieces: Pieces) -> list[PieceOutput]:
    """Each piece's output, with the fingerprints of the files it read, which
    the listing left to this reading."""
    assert _encoder is not None
    outputs = []
    for piece in pieces:
        segments: list[Segment] = []
        fingerprints: list[str] = []
        for segment in piece:
            if isinstance(segment, WholeFile):
                data = read_whole(segment)
                fingerprints.append(fingerprint_of(data))
                segment = Segment(data, True, True)
            segments.append(segment)
        output = encode_piece(_encoder, _marks, segments)
        outputs.append(output._replace(fingerprints=tuple(fingerprints)))
    return outputs


# Bytes each pipe between this process and the workers holds. A task of two
# default pieces is some 512 KiB pickled and its result some 400 KiB; in a
# pipe of the default 64 KiB a worker would read its next task and write its
# result in 64 KiB turns, each waiting for a thread of this process to be
# scheduled: on a loaded machine, some 6 % of a worker's time idle.
PIPE_BYTES = 1 << 20


def widen_pipes(pool: ProcessPoolExecutor) -> None:
    """Lets the pipes of `pool`'s task and result queues hold a whole task
    or result (up to PIPE_BYTES), where the system allows it. The pool
    keeps its queues private: where they are not found, or the system
    refuses (its limit on pipe sizes), the pipes keep their size, which
    costs speed only."""
    try:
        import fcntl
    except ImportError:  # not POSIX
        return
    setting = getattr(fcntl, "F_SETPIPE_SZ", None)  # Linux only
    if setting is None:
        return
    for name in ("_call_queue", "_result_queue"):
        queue: Any = getattr(pool, name, None)
        try:
            fcntl.fcntl(queue._reader.fileno(), setting, PIPE_BYTES)
        except (AttributeError, OSError):
            pass


class LocalWorkers:
    def __init__(
        self,
        count: int,
        piece_bytes: int,
        encoding: str,
        model_sha256: str,
        model: bytes,
        marks: Marks,
    ) -> None:
        self.schedule = local_schedule(count, piece_bytes)
        # spawn: the parent may run threads (the progress bar's), which fork
        # does not mix with.
        self._pool = ProcessPoolExecutor(
            max_workers=count,
            mp_context=multiprocessing.get_context("spawn"),
            initializer=_start_local,
            initargs=(os.getpid(), encoding, model_sha256, model, marks),
        )
        widen_pipes(self._pool)
        # The workers start with Ctrl-C ignored, which Python keeps across
        # exec (it installs its own handler only where none is set), so a
        # Ctrl-C while they import reaches only this process. The pool
        # starts a worker per task submitted while none is idle: start them
        # all now.
        handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            for _ in range(count):
                self._pool.submit(os.getpid)
        finally:
            signal.signal(signal.SIGINT, handler)

    def submit(self, pieces: Pieces) -> PieceResult:
        return self._pool.submit(_encode_local, pieces)

    def examine(self, batches: Iterable[list[tuple[str, int]]]) -> Iterator[list[Examined | str]]:
        """examine_all() of each batch of paths, on the workers, in order:
        with many small files, looking them up is most of the listing's
        work. Each result comes as soon as it and those before it are done,
        while the batches are still being listed."""
        pending: deque[Future[list[Examined | str]]] = deque()
        for batch in batches:
            pending.append(self._pool.submit(examine_all, batch))
            while pending and pending[0].done():
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()

    def close(self) -> None:
        self._pool.shutdown(wait=True, cancel_futures=True)


# --- a Dask cluster ----------------------------------------------------------


def _encode_dask(
    encoding: str, model_sha256: str, model: bytes, marks: Marks, pieces: list[list[Segment]]
) -> list[PieceOutput]:
    encoder = encoder_for(encoding, model_sha256, model)
    return [encode_piece(encoder, marks, piece) for piece in pieces]


class DaskWorkers:
    def __init__(
        self, address: str, encoding: str, model_sha256: str, model: bytes, marks: Marks
    ) -> None:
        try:
            # Typed as Any: distributed's client methods carry no annotations.
            distributed: Any = importlib.import_module("distributed")
        except ImportError:
            raise CorpusError(
                "--scheduler needs Dask distributed: pip install 'tavrel[dask]'", 2
            ) from None
        # A malformed address is refused before a client exists: a client
        # whose start failed would try to close itself when collected,
        # waiting for a connection that never comes.
        try:
            _, location = distributed.comm.parse_address(address)
            distributed.comm.addressing.parse_host_port(location)
        except ValueError as error:
            raise CorpusError(
                f"--scheduler {address!r} is not an address like tcp://HOST:PORT ({error})", 2
            ) from None
        try:
            self._client: Any = distributed.Client(address, set_as_default=False)
        except (OSError, TimeoutError, ValueError) as error:
            raise CorpusError(f"cannot reach the Dask scheduler at {address}: {error}") from None
        try:
            threads = sum(self._client.nthreads().values())
            if threads == 0:
                raise CorpusError(f"the Dask scheduler at {address} has no workers")
            self.schedule = dask_schedule(threads)
            self._model = self._client.scatter(model, broadcast=True, hash=False)
        except BaseException:
            self._client.close()
            raise
        self._encoding, self._sha256, self._marks = encoding, model_sha256, marks

    def submit(self, pieces: Pieces) -> PieceResult:
        future: PieceResult = self._client.submit(
            _encode_dask,
            self._encoding,
            self._sha256,
            self._model,
            self._marks,
            read_files(pieces),
            pure=False,
        )
        return future

    def close(self) -> None:
        self._client.close()
