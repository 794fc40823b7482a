"""Where pieces are encoded: processes on this machine, or a Dask cluster.

Both run the same encoder on the same pieces and hand back the same bytes;
only the way the pieces travel differs. Local workers read their piece from
the input themselves; Dask workers may be on other machines, so the client
reads each piece and sends its bytes with the task, and the model's bytes go
to every worker once (scattered, broadcast), where each worker process builds
its encoder on first use and keeps it.
"""

from __future__ import annotations

import ctypes
import importlib
import multiprocessing
import os
import signal
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Protocol

from .encoders import PieceEncoder, PieceFailure, encode_text, encoder_for
from .errors import CorpusError
from .pieces import normalise


class PieceResult(Protocol):
    def result(self) -> bytes: ...


Pieces = list[tuple[int, int]]  # (offset, length) of consecutive pieces of one input


class Workers(Protocol):
    """Encodes pieces somewhere. A task is a run of consecutive pieces of
    one input of about `task_bytes` input bytes (at least one piece), whose
    result is the pieces' ids one after the other; each piece is normalised
    and encoded on its own, so a task's size never changes the ids.
    `window` is how many tasks may be in flight at once: enough to keep
    every worker busy, and the bound on the memory they take."""

    window: int
    task_bytes: int

    def submit(self, path: str, pieces: Pieces) -> PieceResult: ...

    def close(self) -> None: ...


def read_piece(path: str, offset: int, length: int) -> bytes:
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(length)
    if len(data) != length:
        raise PieceFailure(f"{path} changed while it was read")
    return data


# --- processes on this machine ---------------------------------------------

_encoder: PieceEncoder | None = None


def _die_with_parent(parent: int) -> None:
    """Asks the kernel to kill this worker when the process that started it
    dies, even by SIGKILL, so no worker outlives a killed run."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass  # not Linux: workers then end when their queue closes
    if os.getppid() != parent:
        os._exit(1)


def _start_local(parent: int, encoding: str, model_sha256: str, model: bytes) -> None:
    global _encoder
    _die_with_parent(parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent handles Ctrl-C
    _encoder = encoder_for(encoding, model_sha256, model)


def _encode_local(path: str, pieces: Pieces) -> bytes:
    assert _encoder is not None
    encoder = _encoder
    return b"".join(encode_text(encoder, normalise(read_piece(path, offset, length)))
                    for offset, length in pieces)


class LocalWorkers:
    def __init__(self, count: int, encoding: str, model_sha256: str, model: bytes) -> None:
        self.window = 8 * count
        self.task_bytes = 0  # one piece per task: local tasks cost little
        # spawn: the parent may run threads (the progress bar's), which fork
        # does not mix with.
        self._pool = ProcessPoolExecutor(
            max_workers=count,
            mp_context=multiprocessing.get_context("spawn"),
            initializer=_start_local,
            initargs=(os.getpid(), encoding, model_sha256, model),
        )

    def submit(self, path: str, pieces: Pieces) -> PieceResult:
        return self._pool.submit(_encode_local, path, pieces)

    def close(self) -> None:
        self._pool.shutdown(wait=True, cancel_futures=True)


# --- a Dask cluster ----------------------------------------------------------


# Input bytes per Dask task: each task costs the scheduler and the client
# some milliseconds, so a task carries several pieces.
DASK_TASK_BYTES = 4 << 20


def _encode_dask(encoding: str, model_sha256: str, model: bytes, pieces: list[bytes]) -> bytes:
    encoder = encoder_for(encoding, model_sha256, model)
    return b"".join(encode_text(encoder, normalise(data)) for data in pieces)


class DaskWorkers:
    def __init__(self, address: str, encoding: str, model_sha256: str, model: bytes) -> None:
        try:
            # Typed as Any: distributed's client methods carry no annotations.
            distributed: Any = importlib.import_module("distributed")
        except ImportError:
            raise CorpusError(
                "--scheduler needs Dask distributed: pip install 'tavrel[dask]'", 2) from None
        try:
            self._client: Any = distributed.Client(address, set_as_default=False)
        except (OSError, TimeoutError, ValueError) as error:
            raise CorpusError(f"cannot reach the Dask scheduler at {address}: {error}") from None
        try:
            threads = sum(self._client.nthreads().values())
            if threads == 0:
                raise CorpusError(f"the Dask scheduler at {address} has no workers")
            self.window = 2 * threads
            self.task_bytes = DASK_TASK_BYTES
            self._model = self._client.scatter(model, broadcast=True, hash=False)
        except BaseException:
            self._client.close()
            raise
        self._encoding, self._sha256 = encoding, model_sha256

    def submit(self, path: str, pieces: Pieces) -> PieceResult:
        data = [read_piece(path, offset, length) for offset, length in pieces]
        future: PieceResult = self._client.submit(
            _encode_dask, self._encoding, self._sha256, self._model, data, pure=False)
        return future

    def close(self) -> None:
        self._client.close()
