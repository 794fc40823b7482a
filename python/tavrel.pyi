"""Grapheme-cluster byte-pair tokenizer: train, encode, decode."""

from collections.abc import Sequence
from typing import SupportsIndex, final

from typing_extensions import Never

__all__ = ["Data", "load_from_file"]

@final
class Data:
    """A tokenizer model. Instances come from load_from_file only: the class
    cannot be instantiated (TypeError "No constructor defined") nor
    subclassed, and its instances take no new attributes."""

    # No constructor: a type checker reports every call of Data(...).
    def __new__(cls, _: Never, /) -> Data: ...
    def train(self, train_file: str, print_logs: bool, logs_file: str) -> None:
        """Learns merges from train_file, chunk by chunk, and writes the whole
        model to "tokenizer" in the current working directory after every
        chunk; with print_logs, merge rows also go to "log.txt" there.
        print_logs must be a bool (an int is refused). Raises the internal-
        failure exception, a BaseException, when a file cannot be opened,
        read or written."""
    def encode(self, st: str) -> list[int]:
        """Token ids of st; clusters the model does not know take the id of
        "oov". Prints three diagnostic lines to file descriptor 1 when st has
        two or more grapheme clusters."""
    def decode(self, tokens: Sequence[SupportsIndex]) -> str:
        """The text of the ids: ids the model lacks are skipped, ill-formed
        UTF-8 becomes U+FFFD. A str is refused; an id outside 0..65535 raises
        OverflowError."""
    def vocab(self) -> list[int]:
        """The token ids of the model, in no particular order."""

def load_from_file(filename: str) -> Data:
    """Reads a model file. The empty model is 24 zero bytes. Raises the
    internal-failure exception, a BaseException, when the file cannot be
    read or is damaged."""
