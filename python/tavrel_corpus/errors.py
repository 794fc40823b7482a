"""The one error the command reports as a plain message."""

from __future__ import annotations


class CorpusError(Exception):
    """Bad input or a state the command refuses: the message goes to
    standard error as it is, and the command exits with status 2 for usage
    errors and 1 otherwise. Raised before anything is written, or after the
    output has been left as the last complete state."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status
