"""Per-piece encoders: what a worker runs on each piece's text.

An encoder is built once per worker process from the model file's bytes and
then turns the text of one piece into its ids; the names of --encoding and
their core encoders are tokenizer/encodings.py's.
"""

from __future__ import annotations

import sys
import threading
from array import array
from collections.abc import Iterable, Sequence
from typing import Any, Protocol

from ..tokenizer.encodings import encoder_class


class PieceEncoder(Protocol):
    def encode(self, text: str) -> array[int]:
        """The ids of `text` as an array('H')."""
        ...

    def encode_documents(self, text: str, ends: Sequence[int]) -> tuple[array[int], array[int]]:
        """The ids of text[0:ends[0]], text[ends[0]:ends[1]], ... (`ends` in
        characters), each encoded on its own, as one array('H'), and the
        token offset after each as an array('Q')."""
        ...

    def encode_parts(
        self, parts: Sequence[bytes], unknown: Iterable[int]
    ) -> tuple[bytes, list[int], int, int, list[int]]:
        """`_codec.encode_parts`: each part's bytes normalised and encoded
        on its own, in one call; the ids as little-endian uint16 bytes, the
        token offset after each part, the chat markers made "^", the ids
        among `unknown` and the parts whose text holds U+FFFD."""
        ...


class _CoreEncoder:
    """An encoder of `tavrel_corpus._codec` whose failures cross process
    boundaries as PieceFailure."""

    def __init__(self, encoder: Any) -> None:
        self._encoder = encoder

    def encode(self, text: str) -> array[int]:
        try:
            return self._encoder.encode(text)  # type: ignore[no-any-return]
        except ValueError as error:  # a cluster it does not know, and no "oov"
            raise PieceFailure(str(error)) from None

    def encode_documents(self, text: str, ends: Sequence[int]) -> tuple[array[int], array[int]]:
        try:
            return self._encoder.encode_documents(text, ends)  # type: ignore[no-any-return]
        except ValueError as error:  # a cluster it does not know, and no "oov"
            raise PieceFailure(str(error)) from None

    def encode_parts(
        self, parts: Sequence[bytes], unknown: Iterable[int]
    ) -> tuple[bytes, list[int], int, int, list[int]]:
        from .._codec import encode_parts

        try:
            return encode_parts(self._encoder, parts, unknown)
        except ValueError as error:  # a cluster it does not know, and no "oov"
            raise PieceFailure(str(error)) from None


def core_encoder(encoding: str, model: bytes) -> PieceEncoder:
    """The piece encoder of `encoding` (encodings.py) for the model file's
    bytes `model`."""
    return _CoreEncoder(encoder_class(encoding)(model))


class PieceFailure(Exception):
    """An encoder's internal failure, as an exception that crosses process
    boundaries (the module's own class cannot be unpickled elsewhere)."""


_lock = threading.Lock()
# Encoders of this process by (encoding, model SHA-256).
_encoders: dict[tuple[str, str], PieceEncoder] = {}


def encoder_for(encoding: str, model_sha256: str, model: bytes) -> PieceEncoder:
    """This process's encoder of that model, built on first use."""
    key = (encoding, model_sha256)
    with _lock:
        if key not in _encoders:
            _encoders[key] = core_encoder(encoding, model)
        return _encoders[key]


def encode_text(encoder: PieceEncoder, text: str) -> bytes:
    """The ids of `text` as little-endian uint16 bytes."""
    ids = encoder.encode(text)
    if sys.byteorder == "big":
        ids.byteswap()
    return ids.tobytes()
