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

import tavrel

from .errors import CorpusError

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
    sha256: str


def read_model(path: Path, *, trained: bool = True) -> Model:
    """Reads and checks a model file: the module must load it and, when
    `trained`, be able to encode a cluster it does not know (which needs the
    "oov" entry that training adds). Raises CorpusError otherwise."""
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
            raise CorpusError(f"{path} is not a tavrel model: {error}") from None
        try:
            if trained:
                model.encode(_PROBE)
        except BaseException as error:
            if not is_internal_failure(error):
                raise
            raise CorpusError(
                f"{path} is not a trained model (it has no \"oov\" entry): {error}") from None
    return Model(path, data, hashlib.sha256(data).hexdigest())
