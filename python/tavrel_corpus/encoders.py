"""Per-piece encoders: what a worker runs on each piece's text.

An encoder is built once per worker process from the model file's bytes and
then turns the text of one piece into its ids. `ENCODERS` maps the names the
command accepts for --encoding to their builders; each name is recorded in
the manifest's options, so a run is resumed only with the encoder that began
it.
"""

from __future__ import annotations

import os
import sys
import threading
from array import array
from collections.abc import Callable
from typing import Protocol

from .model import is_internal_failure, load_bytes


class PieceEncoder(Protocol):
    def encode(self, text: str) -> array[int]:
        """The ids of `text` as an array('H')."""
        ...


class ExactEncoder:
    """`Data.encode`, the module's own encoder. It prints three diagnostic
    lines per call on descriptor 1, so building one points the worker's
    descriptor 1 at /dev/null for good (sys.stdout keeps writing to the
    original)."""

    def __init__(self, model: bytes) -> None:
        _silence_descriptor_1()
        self._model = load_bytes(model)

    def encode(self, text: str) -> array[int]:
        ids = array("H")
        ids.fromlist(self._model.encode(text))  # a little faster than array("H", list)
        return ids


class LearnedEncoder:
    """The model's merges applied in the order training learned them
    (`tavrel_corpus._codec`): the compressing form, with about half the ids
    of `Data.encode` on the text a model was trained for. Prints nothing."""

    def __init__(self, model: bytes) -> None:
        from ._codec import Encoder

        self._encoder = Encoder(model)

    def encode(self, text: str) -> array[int]:
        try:
            return self._encoder.encode(text)
        except ValueError as error:  # a cluster it does not know, and no "oov"
            raise PieceFailure(str(error)) from None


ENCODERS: dict[str, Callable[[bytes], PieceEncoder]] = {
    "learned": LearnedEncoder,
    "exact": ExactEncoder,
}
DEFAULT_ENCODING = "learned"


class PieceFailure(Exception):
    """An encoder's internal failure, as an exception that crosses process
    boundaries (the module's own class cannot be unpickled elsewhere)."""


_silenced = False
_lock = threading.Lock()
# Encoders of this process by (encoding, model SHA-256).
_encoders: dict[tuple[str, str], PieceEncoder] = {}


def _silence_descriptor_1() -> None:
    global _silenced
    if _silenced:
        return
    sys.stdout.flush()
    kept = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    sys.stdout = os.fdopen(kept, "w", buffering=1, encoding=sys.stdout.encoding, closefd=True)
    _silenced = True


def encoder_for(encoding: str, model_sha256: str, model: bytes) -> PieceEncoder:
    """This process's encoder of that model, built on first use."""
    key = (encoding, model_sha256)
    with _lock:
        if key not in _encoders:
            _encoders[key] = ENCODERS[encoding](model)
        return _encoders[key]


def encode_text(encoder: PieceEncoder, text: str) -> bytes:
    """The ids of `text` as little-endian uint16 bytes."""
    try:
        ids = encoder.encode(text)
    except BaseException as error:
        if is_internal_failure(error):
            raise PieceFailure(str(error)) from None
        raise
    if sys.byteorder == "big":
        ids.byteswap()
    return ids.tobytes()
