"""One run at a time in an output folder.

A run holds an exclusive `flock` on a descriptor of the output folder itself
for its whole life, taken as soon as the folder is made or found and before
anything looks at what it holds: so no lock file is needed, and a second run
into the same folder (a job retried while the first still runs) is refused
before it reads or writes anything there. The kernel drops the lock with the
last descriptor, however the run ends, so a killed run never leaves its folder
locked. A folder this run made and left empty is removed again, so a refused
or failed run leaves nothing behind.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import functools
import inspect
import os
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import ParamSpec, TypeVar

from ..errors import CorpusError, check_writable

P = ParamSpec("P")
R = TypeVar("R")

# A folder removed by a run that made it, between another run's opening it
# and its lock: that run opens the new folder again, at most this often.
_ATTEMPTS = 5


def _make(folder: Path) -> list[Path]:
    """Makes `folder` and the parents it lacks; returns those made, the
    deepest first."""
    missing = []
    while not folder.exists() and folder.parent != folder:
        missing.append(folder)
        folder = folder.parent
    if not missing:
        return []
    check_writable(missing[0])
    made = []
    for path in reversed(missing):
        try:
            path.mkdir()
        except FileExistsError:
            continue  # made by a run starting at the same time
        except OSError as error:
            raise CorpusError(
                f"cannot make the output folder {path}: {error.strerror or error}"
            ) from None
        made.append(path)
    return made[::-1]


def _open_locked(folder: Path, made: list[Path]) -> int | None:
    """A descriptor of `folder` holding its lock; None when it cannot be
    locked here (a file system without locks). Folders it makes again go
    to `made`."""
    for _ in range(_ATTEMPTS):
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        except FileNotFoundError:
            made[:0] = _make(folder)
            continue
        except OSError as error:
            raise CorpusError(
                f"cannot open the output folder {folder}: {error.strerror or error}"
            ) from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            os.close(fd)
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise CorpusError(
                    f"another tavrel-corpus run is writing to {folder}: wait for it to "
                    "end, or choose another folder"
                ) from None
            print(
                f"tavrel-corpus: warning: cannot lock {folder} ({error.strerror or error}): "
                "make sure no other run writes to it",
                file=sys.stderr,
                flush=True,
            )
            return None
        try:
            now = os.stat(folder)
        except FileNotFoundError:
            now = None
        held = os.fstat(fd)
        if now is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
            return fd
        os.close(fd)  # removed since it was opened: lock the folder there now
        made[:0] = _make(folder)
    raise CorpusError(f"{folder} keeps being removed and made again: run again")


@contextlib.contextmanager
def holding(folder: Path) -> Iterator[None]:
    """Makes the output folder `folder` if it does not exist and holds its
    lock while the block runs; refuses a folder another run holds. A path
    that is no folder is left to the command to refuse."""
    if folder.exists() and not folder.is_dir():
        yield
        return
    made = _make(folder)
    try:
        fd = _open_locked(folder, made)
    except BaseException:
        _remove_empty(made)
        raise
    try:
        yield
    finally:
        # Removed while still locked: a run waiting on it then finds it gone
        # and makes its own.
        _remove_empty(made)
        if fd is not None:
            os.close(fd)


def _remove_empty(made: list[Path]) -> None:
    for path in made:
        try:
            path.rmdir()
        except OSError:
            return  # not empty: what a run wrote stays


def holds_output(parameter: str) -> Callable[[Callable[P, R]], Callable[P, R]]:
    """A command that runs holding the lock of its output folder, the
    argument named `parameter`."""

    def wrap(run: Callable[P, R]) -> Callable[P, R]:
        signature = inspect.signature(run)

        @functools.wraps(run)
        def locked(*args: P.args, **kwargs: P.kwargs) -> R:
            where = str(signature.bind(*args, **kwargs).arguments[parameter])
            if "://" in where:  # an object store's URL: no folder here to lock
                return run(*args, **kwargs)
            with holding(Path(os.path.abspath(where))):
                return run(*args, **kwargs)

        return locked

    return wrap
