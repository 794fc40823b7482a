"""Model files as the command takes them: read once, checked, identified by
their SHA-256; and the module's internal failure, which derives from
BaseException and whose class the module does not publish."""

from __future__ import annotations

import contextlib
import hashlib
import os
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import tavrel

from ..errors import CorpusError

if TYPE_CHECKING:
    from .. import _codec

EMPTY_MODEL = bytes(24)  # three empty maps

# A cluster no trained model is likely to hold: encoding it needs the
# model's "oov" entry.
_PROBE = "\U0010fffd"


def is_internal_failure(error: BaseException) -> bool:
    return type(error).__name__ == "InternalFailureException"


@contextlib.contextmanager
def fd_to_devnull(fd: int) -> Iterator[None]:
    """Points descriptor `fd` at /dev/null for the block: the module writes
    its diagnostics there, bypassing sys.stdout and sys.stderr."""
    saved = os.dup(fd)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, fd)
        yield
    finally:
        os.dup2(saved, fd)
        os.close(saved)
        os.close(null)


def load_bytes(data: bytes) -> tavrel.Data:
    """A model from its file's bytes (the module reads models from paths
    only). May raise the module's internal failure."""
    with tempfile.NamedTemporaryFile(prefix="tavrel-model-") as f:
        f.write(data)
        f.flush()
        return tavrel.load_from_file(f.name)


@dataclass(frozen=True)
class Model:
    path: Path
    data: bytes
    sha256: str  # of the canonical content: the same model in any entry order
    vocab_size: int = 0  # highest id + 1
    special_tokens: tuple[tuple[str, int], ...] = ()  # (text, id), by id
    byte_fallback: bool = False
    # The ids the learned encoding writes for a cluster not in the model:
    # its lead bytes' with byte fallback, else "oov"'s, which the exact
    # encoding always writes (it has no byte fallback).
    unknown_ids: tuple[int, ...] = ()
    oov_ids: tuple[int, ...] = ()

    def unknown_for(self, encoding: str) -> tuple[int, ...]:
        """The ids that count the unknown clusters of `encoding`."""
        return self.oov_ids if encoding == "exact" else self.unknown_ids


def identity(data: bytes) -> str:
    """The SHA-256 of the model's canonical content (its entries sorted)."""
    from .. import _codec

    return hashlib.sha256(_codec.canonical_model_bytes(data)).hexdigest()


def _lead_byte(encoder: _codec.Encoder, token: int) -> bool:
    try:
        data = encoder.token_bytes(token)
    except KeyError:  # an id the model does not use
        return False
    return len(data) == 1 and data[0] >= 0xC0


def _facts(
    data: bytes, trained: bool
) -> tuple[int, tuple[tuple[str, int], ...], bool, tuple[int, ...], tuple[int, ...]]:
    from .._codec import Encoder, ExactEncoder

    learned = Encoder(data)
    vocab_size = learned.vocab_size
    special = tuple(sorted(learned.special_tokens.items(), key=lambda t: t[1]))
    byte_fallback = learned.byte_fallback
    oov = tuple(ExactEncoder(data).encode(_PROBE)) if trained else ()
    unknown = oov
    if byte_fallback:
        # The byte tokens of lead bytes: an unknown cluster is written as
        # its UTF-8 bytes, so each of its code points starts with one. A
        # lone byte of 0xC0 or more is no UTF-8 text, so no other token's
        # bytes are one.
        unknown = tuple(i for i in range(vocab_size) if _lead_byte(learned, i))
    return vocab_size, special, byte_fallback, unknown, oov


def read_model(path: Path, *, trained: bool = True) -> Model:
    """Reads and checks a model file: the module must load it and, when
    `trained`, be able to encode a cluster it does not know (which needs the
    "oov" entry that training adds). Raises CorpusError otherwise."""
    path = Path(os.path.abspath(path))
    try:
        data = path.read_bytes()
    except OSError as error:
        raise CorpusError(f"cannot read the model {path}: {error.strerror}") from None
    # The module also describes its failures on standard error; the
    # messages below say all of it.
    with fd_to_devnull(2):
        try:
            model = load_bytes(data)
        except BaseException as error:
            if not is_internal_failure(error):
                raise
            detail = str(error).removeprefix("Should work: ")
            raise CorpusError(
                f"{path} is not a tavrel model (the model file is damaged: {detail})"
            ) from None
        try:
            if trained:
                model.encode(_PROBE)
        except BaseException as error:
            if not is_internal_failure(error):
                raise
            raise CorpusError(
                f'{path} is not a trained model (it has no "oov" entry): {error}'
            ) from None
    try:
        facts = _facts(data, trained)
    except ValueError as error:
        raise CorpusError(f"the model file {path} is damaged: {error}") from None
    return Model(path, data, identity(data), *facts)
