"""The one error the command reports as a plain message."""

from __future__ import annotations

import os
from pathlib import Path


class CorpusError(Exception):
    """Bad input or a state the command refuses: the message goes to
    standard error as it is, and the command exits with status 2 for usage
    errors and 1 otherwise. Raised before anything is written, or after the
    output has been left as the last complete state."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def check_writable(folder: Path) -> None:
    """Refuses an output folder that cannot be written, or made where it
    does not exist yet, before anything is written."""
    existing = folder
    while not existing.exists() and existing.parent != existing:
        existing = existing.parent
    if existing.is_dir() and not os.access(existing, os.W_OK | os.X_OK):
        try:
            read_only = bool(os.statvfs(existing).f_flag & os.ST_RDONLY)
        except OSError:
            read_only = False
        why = "it is on a read-only file system" if read_only else "permission denied"
        where = "" if existing == folder else f" (in {existing}, where it would be made)"
        raise CorpusError(f"cannot write the output folder {folder}{where}: {why}")
