"""The input files of a command: each INPUT is a file, or a folder searched
recursively for the kinds below (sorted by path).

A file's kind follows from its name, case-insensitively: "*.txt", "*.jsonl"
or "*.ndjson", "*.parquet", each of the first two also compressed as ".gz",
".bz2", ".xz" or ".zst". A file named directly whose name says no kind is
read as text. A file reached twice (named twice, or through a link) is
refused.
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Callable, Sequence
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

KINDS = {".txt": "text", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet"}
COMPRESSIONS = (".gz", ".bz2", ".xz", ".zst")
PATTERN = "*.txt, *.jsonl, *.ndjson, *.parquet (.txt and .jsonl also .gz, .bz2, .xz, .zst)"


@dataclass(frozen=True)
class Input:
    path: Path  # absolute
    size: int
    fingerprint: str
    kind: str = "text"  # "text", "jsonl" or "parquet"
    compression: str = ""  # "", or one of COMPRESSIONS


def kind_of(name: str) -> tuple[str, str] | None:
    """(kind, compression) that a file name says, or None."""
    lower = name.lower()
    compression = next((c for c in COMPRESSIONS if lower.endswith(c)), "")
    stem = lower[: len(lower) - len(compression)]
    for suffix, kind in KINDS.items():
        if stem.endswith(suffix) and not (kind == "parquet" and compression):
            return kind, compression
    return None


def fingerprint(path: Path | str, size: int) -> str:
    digest = hashlib.sha256(str(size).encode())
    fd = os.open(path, os.O_RDONLY)
    try:
        if size <= FINGERPRINT_WHOLE:
            # To the end, as the file is now: one read while its size is
            # still `size`.
            chunk = size + 1
            while block := os.read(fd, chunk):
                digest.update(block)
                chunk = 1 << 16
        else:
            step = (size - FINGERPRINT_BLOCK) // (FINGERPRINT_BLOCKS - 1)
            for k in range(FINGERPRINT_BLOCKS):
                digest.update(_read_at(fd, FINGERPRINT_BLOCK, k * step))
    finally:
        os.close(fd)
    return digest.hexdigest()


def _read_at(fd: int, n: int, offset: int) -> bytes:
    """Up to `n` bytes at `offset` (fewer only at the end of the file)."""
    blocks = []
    while n > 0:
        block = os.pread(fd, n, offset)
        if not block:
            break
        blocks.append(block)
        n -= len(block)
        offset += len(block)
    return b"".join(blocks)


def _describe(error: OSError) -> str:
    return error.strerror or str(error)


def _is(test: Callable[[], bool]) -> bool:
    try:
        return test()
    except OSError:
        return False


def _search(folder: Path, excluded: Sequence[Path]) -> list[Path]:
    """The input files under `folder`, links followed, sorted by path (by
    its parts, as paths compare)."""
    skip = {str(p) for p in excluded}
    found: list[tuple[list[str], str]] = []
    pending = [str(folder)]
    while pending:
        here = pending.pop()
        try:
            entries = list(os.scandir(here))
        except OSError:
            continue  # as os.walk: a folder that cannot be listed is passed over
        for entry in entries:
            path = entry.path
            if path in skip:
                continue
            if _is(entry.is_dir):
                pending.append(path)
            elif kind_of(entry.name) is not None and _is(entry.is_file):
                found.append((path.split(os.sep), path))
    found.sort()
    return [Path(path) for _, path in found]


def find_inputs(arguments: Sequence[Path], exclude: Sequence[Path] = ()) -> list[Input]:
    """The files the arguments name, in argument order, each folder's files
    sorted; leaves out anything under `exclude` (the output folder may sit
    inside an input folder). Every file is opened and its fingerprint
    taken, so an unreadable one is reported now."""
    excluded = [Path(os.path.abspath(p)) for p in exclude]
    inputs: list[Input] = []
    seen: dict[tuple[int, int], Path] = {}
    for argument in arguments:
        path = Path(os.path.abspath(argument))
        if path.is_dir():
            files = _search(path, excluded)
            if not files:
                raise CorpusError(f"{argument} holds no input file ({PATTERN})")
        elif path.exists():
            files = [path]
        else:
            raise CorpusError(f"{argument}: no such file or folder")
        for file in files:
            try:
                status = file.stat()
                key = (status.st_dev, status.st_ino)
                if key in seen:
                    same = "" if seen[key] == file else f" (the same file as {seen[key]})"
                    raise CorpusError(f"{file} is named twice{same}: each input is read once")
                seen[key] = file
                kind, compression = kind_of(file.name) or ("text", "")
                inputs.append(
                    Input(
                        file, status.st_size, fingerprint(file, status.st_size), kind, compression
                    )
                )
            except OSError as error:
                raise CorpusError(f"cannot read {file}: {_describe(error)}") from None
    return inputs
