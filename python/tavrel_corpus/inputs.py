"""The input files of a command: each INPUT is a file, or a folder whose
`*.txt` files (searched recursively, sorted by path) are taken."""

from __future__ import annotations

import hashlib
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from .errors import CorpusError

# The fingerprint reads the whole of a file up to this size, and otherwise
# this many evenly spaced blocks of FINGERPRINT_BLOCK bytes, the first and
# the last included: enough to tell apart two files of one size in practice,
# at the cost of a few reads however large the corpus.
FINGERPRINT_WHOLE = 1 << 20
FINGERPRINT_BLOCKS = 16
FINGERPRINT_BLOCK = 1 << 16


@dataclass(frozen=True)
class Input:
    path: Path  # absolute
    size: int
    fingerprint: str


def fingerprint(path: Path, size: int) -> str:
    digest = hashlib.sha256(str(size).encode())
    with path.open("rb") as f:
        if size <= FINGERPRINT_WHOLE:
            digest.update(f.read())
        else:
            step = (size - FINGERPRINT_BLOCK) // (FINGERPRINT_BLOCKS - 1)
            for k in range(FINGERPRINT_BLOCKS):
                f.seek(k * step)
                digest.update(f.read(FINGERPRINT_BLOCK))
    return digest.hexdigest()


def _describe(error: OSError) -> str:
    return error.strerror or str(error)


def find_inputs(arguments: Sequence[Path], exclude: Sequence[Path] = ()) -> list[Input]:
    """The files the arguments name, in argument order, each folder's
    `*.txt` files sorted; leaves out anything under `exclude` (the output
    folder may sit inside an input folder). Every file is opened and its
    fingerprint taken, so an unreadable one is reported now."""
    excluded = [Path(os.path.abspath(p)) for p in exclude]
    inputs: list[Input] = []
    for argument in arguments:
        path = Path(os.path.abspath(argument))
        if path.is_dir():
            files = sorted(p for p in path.rglob("*.txt")
                           if p.is_file() and not any(p == e or e in p.parents for e in excluded))
            if not files:
                raise CorpusError(f"{argument} holds no *.txt file")
        elif path.exists():
            files = [path]
        else:
            raise CorpusError(f"{argument}: no such file or folder")
        for file in files:
            try:
                size = file.stat().st_size
                inputs.append(Input(file, size, fingerprint(file, size)))
            except OSError as error:
                raise CorpusError(f"cannot read {file}: {_describe(error)}") from None
    return inputs
