"""Grapheme-cluster byte-pair tokenizer."""

from typing import Sequence, SupportsIndex, final

__all__ = ["Data", "load_from_file"]

@final
class Data:
    """A tokenizer model. Instances come from load_from_file only: the class
    has no constructor and cannot be subclassed."""

    def train(self, train_file: str, print_logs: bool, logs_file: str) -> None:
        """Learns from train_file, chunk by chunk, saving "tokenizer" in the
        current directory after every chunk. Raises the internal-failure
        exception (a BaseException) on file and model errors."""
    def encode(self, st: str) -> list[int]:
        """Token ids of st. Prints three diagnostic lines to file descriptor 1
        when st has two or more grapheme clusters."""
    def decode(self, tokens: Sequence[SupportsIndex]) -> str:
        """The text of the ids (unknown ids are skipped; ill-formed UTF-8
        becomes U+FFFD). Each id must lie in 0..65535."""
    def vocab(self) -> list[int]:
        """The token ids of the model, in no particular order."""

def load_from_file(filename: str) -> Data:
    """Reads a model file. The empty model is 24 zero bytes."""
