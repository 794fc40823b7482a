"""The encoders of tavrel_corpus: a model's merges in learned order, or
Data.encode's ids."""

import os
from array import array
from typing_extensions import Buffer

class Encoder:
    """Encodes texts with a model's merges applied in the order training
    learned them.

    Built once from a model file; immutable, so one encoder may serve several
    threads at once.
    """

    def __init__(self, data: Buffer) -> None:
        """Builds the encoder from the bytes of a model file (any bytes-like
        object)."""

    @staticmethod
    def from_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Encoder:
        """Builds the encoder from the model file at `path`."""

    def encode(self, text: str) -> array[int]:
        """The ids of `text` as an array('H'): grapheme clusters mapped to
        their ids (unknown ones to the id of "oov"), then merged in learned
        order. Releases the interpreter lock while it works."""

    @property
    def merges(self) -> int:
        """The number of merges of the model."""

class ExactEncoder:
    """Encodes texts as Data.encode does, printing nothing.

    Built once from a model file; immutable, so one encoder may serve several
    threads at once.
    """

    def __init__(self, data: Buffer) -> None:
        """Builds the encoder from the bytes of a model file (any bytes-like
        object)."""

    @staticmethod
    def from_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> ExactEncoder:
        """Builds the encoder from the model file at `path`."""

    def encode(self, text: str) -> array[int]:
        """The ids Data.encode gives for `text`, as an array('H'), with no
        diagnostic line. Releases the interpreter lock while it works."""

    @property
    def merges(self) -> int:
        """The number of merges of the model."""
