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
import stat
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import NamedTuple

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


class Input(NamedTuple):
    path: str  # absolute
    size: int
    fingerprint: str | None  # None: taken where the file is read (find_inputs)
    kind: str = "text"  # "text", "jsonl" or "parquet"
    compression: str = ""  # "", or one of COMPRESSIONS


def kind_of(name: str) -> tuple[str, str] | None:
    """(kind, compression) that a file name says, or None."""
    stem, dot, suffix = name.lower().rpartition(".")
    if not dot:
        return None
    kind = KINDS.get("." + suffix)
    if kind is not None:
        return kind, ""
    compression = "." + suffix
    if compression not in COMPRESSIONS:
        return None
    kind = KINDS.get(stem[stem.rfind(".") :]) if "." in stem else None
    return (kind, compression) if kind is not None and kind != "parquet" else None


def read_listed(fd: int, size: int) -> bytes:
    """The content of the open file `fd`, listed with `size` bytes: up to
    one byte more, which shows a file that grew since."""
    data = os.read(fd, size + 1)
    if len(data) >= size:
        # A regular file reads short only at its end: when the listed size
        # came, there is nothing more to ask for (with many small files,
        # that one more read would be a tenth of the work).
        return data
    blocks = [data]
    left = size + 1 - len(data)
    while data and left > 0:
        data = os.read(fd, left)
        blocks.append(data)
        left -= len(data)
    return b"".join(blocks)


def _sampled(size: int) -> list[int]:
    """Where the blocks of a fingerprint of a file of `size` bytes begin."""
    step = (size - FINGERPRINT_BLOCK) // (FINGERPRINT_BLOCKS - 1)
    return [k * step for k in range(FINGERPRINT_BLOCKS)]


def _fingerprint(fd: int, size: int) -> str:
    """The fingerprint of the open file `fd` of `size` bytes."""
    if size <= FINGERPRINT_WHOLE:
        return fingerprint_of(read_listed(fd, size))
    digest = hashlib.sha256(str(size).encode())
    for offset in _sampled(size):
        digest.update(_read_at(fd, FINGERPRINT_BLOCK, offset))
    return digest.hexdigest()


def fingerprint_of(data: bytes) -> str:
    """The fingerprint of a file whose content is `data`, from the bytes a
    reader already holds."""
    digest = hashlib.sha256(str(len(data)).encode())
    if len(data) <= FINGERPRINT_WHOLE:
        digest.update(data)
    else:
        view = memoryview(data)
        for offset in _sampled(len(data)):
            digest.update(view[offset : offset + FINGERPRINT_BLOCK])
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


def _entries(folder: str) -> Iterator[os.DirEntry[str]]:
    try:
        return iter(sorted(os.scandir(folder), key=lambda e: e.name))
    except OSError:
        return iter(())  # as os.walk: a folder that cannot be listed is passed over


def _search(folder: str, excluded: set[str]) -> Iterator[tuple[str, tuple[str, str]]]:
    """The input files under `folder` with their kinds, links followed,
    sorted by path (by its parts, as paths compare: each folder's entries
    in name order, a subfolder's files where its name falls). A stack of
    folders being read, not recursion: a tree may be deeper than Python's
    recursion limit."""
    stack = [_entries(folder)]
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop()
            continue
        path = entry.path
        if path in excluded:
            continue
        if _is(entry.is_dir):
            stack.append(_entries(path))
        elif (kind := kind_of(entry.name)) is not None and _is(entry.is_file):
            yield path, kind


def _listed(
    arguments: Sequence[Path | str], excluded: set[str]
) -> Iterator[tuple[str, tuple[str, str]]]:
    """The files the arguments name, with their kinds, in order."""
    for argument in arguments:
        path = os.path.abspath(argument)
        if os.path.isdir(path):
            found = False
            for file in _search(path, excluded):
                found = True
                yield file
            if not found:
                raise CorpusError(f"{argument} holds no input file ({PATTERN})")
        elif os.path.exists(path):
            yield path, kind_of(os.path.basename(path)) or ("text", "")
        else:
            raise CorpusError(f"{argument}: no such file or folder")


class Examined(NamedTuple):
    """What examine() learns of a file."""

    device: int
    inode: int
    size: int
    fingerprint: str | None


def examine(path: str, unread: int = -1) -> Examined:
    """The identity, size and fingerprint of the file at `path`, through
    one descriptor; a readable regular file of at most `unread` bytes is
    only looked up, its fingerprint left to whoever reads it. Raises
    OSError."""
    if unread >= 0:
        status = os.stat(path)
        if stat.S_ISREG(status.st_mode) and status.st_size <= unread and os.access(path, os.R_OK):
            return Examined(status.st_dev, status.st_ino, status.st_size, None)
    fd = os.open(path, os.O_RDONLY)
    try:
        status = os.fstat(fd)
        return Examined(
            status.st_dev, status.st_ino, status.st_size, _fingerprint(fd, status.st_size)
        )
    finally:
        os.close(fd)


def examine_all(batch: Sequence[tuple[str, int]]) -> list[Examined | str]:
    """examine() of each (path, unread), or why it failed. Cheap to send to
    another process: a batch of paths out, a batch of small records back."""
    out: list[Examined | str] = []
    for path, unread in batch:
        try:
            out.append(examine(path, unread))
        except OSError as error:
            out.append(_describe(error))
    return out


# A function that runs examine_all on batches of paths, possibly in other
# processes, and gives the results in order; it may give the first results
# while it still takes batches.
Examiner = Callable[[Iterable[list[tuple[str, int]]]], Iterable[list[Examined | str]]]
EXAMINE_BATCH = 2000


def _examine_here(batches: Iterable[list[tuple[str, int]]]) -> Iterable[list[Examined | str]]:
    """examine_all() of each batch in this process, once all are listed."""
    return map(examine_all, list(batches))


def find_inputs(
    arguments: Sequence[Path | str],
    exclude: Sequence[Path | str] = (),
    examiner: Examiner | None = None,
    unread_text: int = -1,
) -> list[Input]:
    """The files the arguments name, in argument order, each folder's files
    sorted; leaves out anything under `exclude` (the output folder may sit
    inside an input folder). Every file is opened and its fingerprint
    taken, so an unreadable one is reported now; `examiner` may spread
    that work over worker processes. A plain text file of at most
    `unread_text` bytes is only looked up and checked for reading: its
    fingerprint is None, for the caller to take where it reads the file
    (most of the cost of many small files is opening and reading them)."""
    return list(iter_inputs(arguments, exclude, examiner, unread_text))


def iter_inputs(
    arguments: Sequence[Path | str],
    exclude: Sequence[Path | str] = (),
    examiner: Examiner | None = None,
    unread_text: int = -1,
) -> Iterator[Input]:
    """find_inputs() as the listing goes: each input once it is examined.
    A file that cannot be read or is reached twice stops the iteration with
    CorpusError where it comes, after the inputs before it."""
    excluded = {os.path.abspath(p) for p in exclude}
    files: deque[tuple[str, tuple[str, str]]] = deque()

    def batches() -> Iterator[list[tuple[str, int]]]:
        # Each batch as soon as the search has found it: a pool's examiner
        # takes every batch as it comes, and examines while the search goes
        # on.
        batch: list[tuple[str, int]] = []
        for path, kind in _listed(arguments, excluded):
            files.append((path, kind))
            batch.append((path, unread_text if kind == ("text", "") else -1))
            if len(batch) == EXAMINE_BATCH:
                yield batch
                batch = []
        if batch:
            yield batch

    seen: dict[tuple[int, int], str] = {}
    for examined in (examiner or _examine_here)(batches()):
        for found in examined:
            file, (kind, compression) = files.popleft()
            if isinstance(found, str):
                raise CorpusError(f"cannot read {file}: {found}")
            key = (found.device, found.inode)
            if key in seen:
                same = "" if seen[key] == file else f" (the same file as {seen[key]})"
                raise CorpusError(f"{file} is named twice{same}: each input is read once")
            seen[key] = file
            yield Input(file, found.size, found.fingerprint, kind, compression)
