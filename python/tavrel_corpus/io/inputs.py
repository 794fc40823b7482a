"""The input files of a command: each INPUT is a file, or a folder searched
recursively (sorted by path).

A file's kind follows from its content where that says (kinds.py:
compressed, Parquet or Arrow), else from its name, case-insensitively. A
folder saved by Hugging Face datasets is read in its own order
(saved_datasets.py). A file named
directly whose name and content say no kind is read as text; a file of a
folder that is not read is listed as skipped, with the reason; so is, whole,
a hidden file or folder of a folder (a dataset cloned with git-lfs keeps a
copy of every file under .git), a link to a folder searched already (a loop,
or a second way in) and an output folder of tavrel-corpus (own_outputs.py).
A file reached twice (named twice, or through a link to it) is refused. An
INPUT may be a URL (storage.py): an object, or a prefix listed like a
folder, by the same rules.
"""

from __future__ import annotations

import hashlib
import itertools
import os
import stat
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import NamedTuple

from ..errors import CorpusError
from .fingerprints import (
    FINGERPRINT_BLOCK,
    FINGERPRINT_WHOLE,
    fingerprint_and_kind,
    fingerprint_of,
    sampled,
    sniff_open,
)
from .kinds import COMPRESSIONS, HEAD, KINDS, PATTERN, TAIL, Skipped, kind_of, settle, sniff
from .own_outputs import output_of_ours
from .saved_datasets import dataset_files
from .storage import canonical, info, is_url, list_folder, local, read_range, read_ranges

__all__ = ["COMPRESSIONS", "KINDS", "PATTERN", "Input", "Skipped", "find_inputs", "kind_of"]

# examine()'s `unread` for a file whose content only decides whether it is
# read at all: its first and last bytes, no fingerprint.
SNIFF = -2


class Input(NamedTuple):
    path: str  # absolute
    size: int
    fingerprint: str | None  # None: taken where the file is read (find_inputs)
    kind: str = "text"  # "text", "jsonl", "parquet" or "arrow"
    compression: str = ""  # "", or one of COMPRESSIONS


def _describe(error: OSError) -> str:
    return error.strerror or str(error)


def _is(test: Callable[[], bool]) -> bool:
    try:
        return test()
    except OSError:
        return False


def _entries(folder: str, skipped: list[Skipped]) -> list[tuple[str, str]]:
    """(path, what) of each entry of `folder` in name order: what is
    "folder", "file", or why the entry is not read."""
    try:
        if is_url(folder):
            listed = list_folder(folder)
            return [(url, "folder" if is_folder else "file") for url, is_folder, _ in listed]
        entries = sorted(os.scandir(folder), key=lambda e: e.name)
    except OSError as error:
        skipped.append(Skipped(folder, f"the folder cannot be listed: {_describe(error)}"))
        return []
    return [(e.path, _what(e)) for e in entries]


def _what(entry: os.DirEntry[str]) -> str:
    if _is(entry.is_dir):
        return "folder"
    if _is(entry.is_file):
        return "file"
    gone = entry.is_symlink() and not os.path.exists(entry.path)
    return "a link to nothing" if gone else "not a regular file"


_ARROW = ("arrow", "")


def _identity(path: str) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def _search(
    folder: str, excluded: set[str], skipped: list[Skipped]
) -> Iterator[tuple[str, tuple[str, str] | None]]:
    """The files under `folder` (a local folder or a prefix of a store)
    with the kinds their names say, links followed, sorted by path (by its
    parts, as paths compare: each folder's entries in name order, a
    subfolder's files where its name falls); what is no regular file goes
    to `skipped`, and so do whole a hidden entry (its name starts with
    "."), a folder searched already (reached again through a link, which
    may make a loop) and an output folder of ours. A folder saved by
    datasets gives its data files in its own order, as Arrow
    (saved_datasets.py). A stack of folders being read, not recursion: a
    tree may be deeper than Python's recursion limit."""
    stack: list[Iterator[tuple[str, str]]] = []
    # Each local folder entered, by identity, and the path it was searched
    # as; the excluded folders too, whatever path reaches them.
    searched: dict[tuple[int, int], str] = {}
    for path in excluded:
        identity = None if is_url(path) else _identity(path)
        if identity is not None:
            searched[identity] = ""

    def enter(path: str, top: bool = False) -> list[str]:
        remote = is_url(path)
        identity = None if remote else _identity(path)
        if identity is not None:
            first = searched.get(identity)
            if first == "":
                return []  # an excluded folder
            if first is not None:
                what = "a link to a folder" if os.path.islink(path) else "a folder"
                skipped.append(Skipped(path, f"{what} searched already: {first}"))
                return []
            searched[identity] = path
        entries = _entries(path, skipped)
        names = [p.rpartition("/")[2] for p, _ in entries]
        ours = None if top or remote else output_of_ours(path, names)
        if ours is not None:
            skipped.append(Skipped(path, ours))
            return []
        files = dataset_files(path, names, excluded, skipped)
        if files is None:
            stack.append(iter(entries))
            return []
        return files

    for file in enter(folder, top=True):
        yield file, _ARROW
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop()
            continue
        path, what = entry
        if path in excluded:
            continue
        if path.rpartition("/")[2].startswith("."):
            hidden = "folder" if what == "folder" else "file"
            skipped.append(
                Skipped(path, f"a hidden {hidden} (its name starts with '.'; name it to read it)")
            )
        elif what == "folder":
            for file in enter(path):
                yield file, _ARROW
        elif what == "file":
            yield path, kind_of(path.rpartition("/")[2])
        else:
            skipped.append(Skipped(path, what))


def _url_kind(url: str) -> str | None:
    """ "directory" or "file" for what `url` names, or None."""
    try:
        return str(info(url).get("type"))
    except OSError:
        return None


class Listed(NamedTuple):
    path: str
    named: tuple[str, str] | None  # the kind its name says
    argument: int  # the index of the argument that names it or its folder
    direct: bool  # named by the argument itself


def _listed(
    arguments: Sequence[Path | str], excluded: set[str], skipped: list[Skipped]
) -> Iterator[Listed]:
    """The files the arguments name, in order."""
    for number, argument in enumerate(arguments):
        if is_url(local(argument)):
            url = canonical(str(argument))
            kind = _url_kind(url)
            if kind == "directory":
                for file, named in _search(url, excluded, skipped):
                    yield Listed(file, named, number, False)
            elif kind is not None:
                yield Listed(url, kind_of(url.rpartition("/")[2]), number, True)
            else:
                raise CorpusError(f"{url}: no such object or prefix")
            continue
        path = os.path.abspath(local(argument))
        if os.path.isdir(path):
            for file, named in _search(path, excluded, skipped):
                yield Listed(file, named, number, False)
        elif os.path.exists(path):
            yield Listed(path, kind_of(os.path.basename(path)), number, True)
        else:
            raise CorpusError(f"{argument}: no such file or folder")


class Examined(NamedTuple):
    """What examine() learns of a file."""

    device: int
    inode: int
    size: int
    fingerprint: str | None
    content: str | None = None  # what sniff() finds; None: not read


def examine(path: str, unread: int = -1) -> Examined:
    """The identity, size, fingerprint and content kind of the file at
    `path`, through one descriptor; a readable regular file of at most
    `unread` bytes is only looked up, its fingerprint and content left to
    whoever reads it, and with `unread` SNIFF only its content is looked at.
    Raises OSError."""
    if is_url(path):
        return _examine_url(path, unread)
    if unread >= 0:
        status = os.stat(path)
        if stat.S_ISREG(status.st_mode) and status.st_size <= unread and os.access(path, os.R_OK):
            return Examined(status.st_dev, status.st_ino, status.st_size, None)
    fd = os.open(path, os.O_RDONLY)
    try:
        status = os.fstat(fd)
        if unread == SNIFF:
            return Examined(
                status.st_dev, status.st_ino, status.st_size, None, sniff_open(fd, status.st_size)
            )
        fingerprint, content = fingerprint_and_kind(fd, status.st_size)
        return Examined(status.st_dev, status.st_ino, status.st_size, fingerprint, content)
    finally:
        os.close(fd)


def _examine_url(url: str, unread: int) -> Examined:
    """examine() of an object: its size from the store, the blocks of its
    fingerprint read as ranges (an object of at most FINGERPRINT_WHOLE
    bytes whole). An object has no device and inode: -1 and 0, and the URL
    tells it apart. Every object is read for its fingerprint, whatever
    `unread` says, save SNIFF."""
    described = info(url)
    if described.get("type") == "directory":
        raise IsADirectoryError(f"{url} is a prefix, not an object")
    size = int(described["size"])
    if size == 0:  # a range of an empty object is refused
        return Examined(-1, 0, 0, None if unread == SNIFF else fingerprint_of(b""), "")
    if unread == SNIFF:
        head = read_range(url, 0, HEAD)
        return Examined(
            -1, 0, size, None, sniff(head, read_range(url, max(size - TAIL, 0), size), size)
        )
    if size <= FINGERPRINT_WHOLE:
        data = read_range(url, 0, size + 1)
        return Examined(
            -1, 0, size, fingerprint_of(data), sniff(data[:HEAD], data[-TAIL:], len(data))
        )
    digest = hashlib.sha256(str(size).encode())
    head = tail = b""
    offsets = sampled(size)
    for block in read_ranges(url, [(k, k + FINGERPRINT_BLOCK) for k in offsets]):
        digest.update(block)
        head, tail = head or block[:HEAD], block[-TAIL:]
    return Examined(-1, 0, size, digest.hexdigest(), sniff(head, tail, size))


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


# Objects of a store examined at once: each is a few requests that mostly
# wait on the network.
URL_THREADS = 8


def _examine_here(batches: Iterable[list[tuple[str, int]]]) -> Iterator[list[Examined | str]]:
    """examine_all() of each batch in this process, once all are listed.
    Objects of a store: the first alone, given at once (its first block is
    then read without other requests in the way), then, from when the
    next is asked for, URL_THREADS at a time, a few times that many ahead
    of the caller, each result given as soon as it and those before it are
    done."""
    listed = list(batches)
    if not any(is_url(path) for batch in listed for path, _ in batch):
        yield from map(examine_all, listed)
        return
    items = iter([item for batch in listed for item in batch])
    first = list(itertools.islice(items, 1))
    pool = ThreadPoolExecutor(URL_THREADS)
    ahead: deque[Future[list[Examined | str]]] = deque()

    def refill() -> None:
        for item in itertools.islice(items, 4 * URL_THREADS - len(ahead)):
            ahead.append(pool.submit(examine_all, [item]))

    try:
        yield examine_all(first)
        refill()
        while ahead:
            examined = ahead.popleft().result()
            refill()
            yield examined
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def find_inputs(
    arguments: Sequence[Path | str],
    exclude: Sequence[Path | str] = (),
    examiner: Examiner | None = None,
    unread_text: int = -1,
    skipped: list[Skipped] | None = None,
) -> list[Input]:
    """The files the arguments name, in argument order, each folder's files
    sorted; leaves out anything under `exclude` (the output folder may sit
    inside an input folder). Every file is opened and its fingerprint
    taken, so an unreadable one is reported now; `examiner` may spread
    that work over worker processes. A plain text file of a folder of at
    most `unread_text` bytes is only looked up and checked for reading: its
    fingerprint is None, for the caller to take where it reads the file
    (most of the cost of many small files is opening and reading them).
    The files of a folder that are not read go to `skipped`, with why."""
    return list(iter_inputs(arguments, exclude, examiner, unread_text, skipped))


def _unread(file: Listed, unread_text: int) -> int:
    """examine()'s `unread` for `file`."""
    if file.direct:
        return -1
    if file.named is None:
        return SNIFF  # read only if its content says what it is
    return unread_text if file.named == ("text", "") else -1


def iter_inputs(
    arguments: Sequence[Path | str],
    exclude: Sequence[Path | str] = (),
    examiner: Examiner | None = None,
    unread_text: int = -1,
    skipped: list[Skipped] | None = None,
) -> Iterator[Input]:
    """find_inputs() as the listing goes: each input once it is examined.
    A file that cannot be read or is reached twice, and a folder that holds
    no input, stop the iteration with CorpusError where it comes, after the
    inputs before it."""
    excluded = {
        canonical(str(p)) if is_url(local(p)) else os.path.abspath(local(p)) for p in exclude
    }
    passed: list[Skipped] = [] if skipped is None else skipped
    files: deque[Listed] = deque()

    def batches() -> Iterator[list[tuple[str, int]]]:
        # Each batch as soon as the search has found it: a pool's examiner
        # takes every batch as it comes, and examines while the search goes
        # on.
        batch: list[tuple[str, int]] = []
        for file in _listed(arguments, excluded, passed):
            files.append(file)
            batch.append((file.path, _unread(file, unread_text)))
            if len(batch) == EXAMINE_BATCH:
                yield batch
                batch = []
        if batch:
            yield batch

    seen: dict[tuple[int, int] | str, str] = {}
    found = [False] * len(arguments)
    for examined in (examiner or _examine_here)(batches()):
        for result in examined:
            file = files.popleft()
            if isinstance(result, str):
                raise CorpusError(f"cannot read {file.path}: {result}")
            kind = (
                file.named
                if file.named is not None and not result.content
                else settle(os.path.basename(file.path), result.content, file.direct)
            )
            if isinstance(kind, str):
                if file.direct:
                    raise CorpusError(f"{file.path} cannot be read: {kind}")
                passed.append(Skipped(file.path, kind))
                continue
            if file.named is None and result.fingerprint is None:
                result = _fingerprinted(file.path)  # found by its content
            key = (result.device, result.inode) if result.device >= 0 else file.path
            if key in seen:
                same = "" if seen[key] == file.path else f" (the same file as {seen[key]})"
                raise CorpusError(f"{file.path} is named twice{same}: each input is read once")
            seen[key] = file.path
            found[file.argument] = True
            yield Input(file.path, result.size, result.fingerprint, *kind)
    for argument, any_found in zip(arguments, found):
        if not any_found:
            root = (
                canonical(str(argument)) + "/"
                if is_url(local(argument))
                else os.path.abspath(local(argument)) + os.sep
            )
            inside = [s for s in passed if s.path.startswith(root)]
            such = f"; it holds {inside[0].path} ({inside[0].reason})" if inside else ""
            raise CorpusError(f"{argument} holds no input file ({PATTERN}){such}")


def _fingerprinted(path: str) -> Examined:
    try:
        return examine(path)
    except OSError as error:
        raise CorpusError(f"cannot read {path}: {_describe(error)}") from None
