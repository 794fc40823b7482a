"""Files and folders at URLs (`s3://`, `gs://`, `hf://`, `memory://`, ...),
through fsspec, beside local paths.

A URL names an object or a prefix ("folder") of a file system that fsspec
knows; `file://` URLs are local paths. The file system of a protocol is
made once, from the first URL of that protocol the user gives (fsspec takes
credentials from its usual sources: the environment, config files, or the
URL itself), and serves every object listed under it. What is recorded or
printed is `public(url)`: the URL without a user, password or query, which
may carry credentials.

Objects are read through fsspec file objects of a bounded block size, the
next block fetched while one is read: a stream holds about three blocks,
whatever the object's size. An object store
has no rename and no partial write: an object is there whole, once its
upload ends, or not at all. Output folders (Folder) build on that: an
object is uploaded under its own name while it is written (a thread sends
its parts), and is there whole once its upload ends; the manifest, one
PUT, says which objects are complete (output_folder.py). A local file is
written under a temporary name and renamed once the manifest lists it.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import re
import shutil
import tempfile
import threading
import urllib.parse
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any

from ..errors import CorpusError, check_writable
from .uploads import StreamedUpload, _failed

# What a local file is written under until it is published.
TEMPORARY = ".tmp"

# Bytes fsspec fetches at a time when it reads an object as a stream, and
# parts an upload sends: bounded, where s3fs's default is 50 MB.
READ_BLOCK = 1 << 22
WRITE_BLOCK = 1 << 23
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.\-]*)://")

_filesystems: dict[str, Any] = {}
_making = threading.Lock()  # held while a file system is made (warm_up's thread or a call)


def is_url(where: str | os.PathLike[str]) -> bool:
    """Whether `where` is a URL read through fsspec (not a local path)."""
    match = _SCHEME.match(str(where))
    return match is not None and match[1].lower() != "file"


def local(where: str | os.PathLike[str]) -> str:
    """`where` with a `file://` URL made a local path."""
    text = str(where)
    if text.lower().startswith("file://"):
        return urllib.parse.unquote(urllib.parse.urlsplit(text).path) or "/"
    return text


def public(url: str) -> str:
    """`url` without what may hold credentials: a user, a password, a query."""
    if not is_url(url):
        return url
    parts = urllib.parse.urlsplit(url)
    host = parts.netloc.rpartition("@")[2]
    return f"{parts.scheme}://{host}{parts.path}"


_IN_TEXT = re.compile(r"\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s'\"]+")


def redact(text: str) -> str:
    """`text` with each URL in it in its public form."""
    return _IN_TEXT.sub(lambda m: public(m[0]), text)


def _fsspec() -> Any:
    try:
        # Typed as Any: fsspec carries no annotations.
        fsspec = importlib.import_module("fsspec")
    except ImportError:
        raise CorpusError(
            "reading or writing URLs needs fsspec (and s3fs for s3://): pip install 'tavrel[s3]'",
            2,
        ) from None
    return fsspec


def resolve(url: str) -> tuple[Any, str]:
    """The file system of `url` and its path there. The first URL of a
    protocol makes the file system (with the options the URL carries)."""
    protocol = url.split("://", 1)[0].lower()
    fs = _filesystems.get(protocol)
    if fs is None:
        with _making:
            fs = _filesystems.get(protocol)
            if fs is None:
                try:
                    fs, path = _fsspec().core.url_to_fs(url)
                except (ImportError, ValueError) as error:
                    raise CorpusError(f"{public(url)}: {error}", 2) from None
                _quiet_loop(fs)
                _filesystems[protocol] = fs
                return fs, str(path)
    return fs, str(fs._strip_protocol(public(url)))


def _quiet_loop(fs: Any) -> None:
    """An asynchronous file system's event loop (s3fs's, on fsspec's own
    thread) drops what it would print of a request's task whose failure
    nobody asked for: when a store goes away mid-upload, aiohttp leaves such
    tasks behind, and the loop's default handler prints their tracebacks
    beside the run's own message. The failure itself reaches the caller."""
    loop = getattr(fs, "loop", None)
    if loop is not None and hasattr(loop, "set_exception_handler"):
        loop.set_exception_handler(_unretrieved)


def _unretrieved(loop: Any, context: dict[str, Any]) -> None:
    if context.get("message") != "Task exception was never retrieved":
        loop.default_exception_handler(context)


def warm_up(wheres: Sequence[str | os.PathLike[str]]) -> None:
    """Makes the file systems of the URLs among `wheres` on a thread: the
    import of a store's client, and its connection (s3fs's session), take
    tenths of a second that the caller spends on other work meanwhile. A
    failure is left for the caller's own use of the URL to report."""
    urls = [local(w) for w in wheres if is_url(local(w))]
    if not urls:
        return

    def make() -> None:
        with contextlib.suppress(Exception):
            for url in urls:
                fs, _ = resolve(url)
                connect = getattr(fs, "connect", None)  # s3fs: its client, made once
                if callable(connect):
                    connect()

    threading.Thread(target=make, name="warm up", daemon=True).start()


def canonical(url: str) -> str:
    """The public form in which listings name `url`."""
    fs, path = resolve(url)
    return public(str(fs.unstrip_protocol(path.rstrip("/") or path)))


def info(url: str) -> dict[str, Any]:
    """fsspec's information about `url`. Raises OSError."""
    fs, path = resolve(url)
    try:
        return dict(fs.info(path))
    except Exception as error:
        raise _failed(error) from None


def list_folder(url: str) -> list[tuple[str, bool, int]]:
    """(URL, is a folder, size) of each entry of the folder `url`, sorted
    by name. Raises OSError."""
    fs, path = resolve(url)
    try:
        entries = fs.ls(path, detail=True)
    except Exception as error:
        raise _failed(error) from None
    out = []
    for entry in entries:
        name = str(entry["name"]).rstrip("/")
        if name == path.rstrip("/"):
            continue  # some stores list the prefix itself
        out.append(
            (
                str(fs.unstrip_protocol(name)),
                entry.get("type") == "directory",
                int(entry.get("size") or 0),
            )
        )
    return sorted(out, key=lambda e: e[0].rpartition("/")[2])


def read_range(url: str, start: int, end: int) -> bytes:
    """Bytes [start, end) of the object `url` (fewer at its end)."""
    fs, path = resolve(url)
    try:
        return bytes(fs.cat_file(path, start=start, end=end))
    except Exception as error:
        raise _failed(error) from None


def read_ranges(url: str, ranges: list[tuple[int, int]]) -> list[bytes]:
    """read_range() of each (start, end), asked together (s3fs sends the
    requests at once)."""
    fs, path = resolve(url)
    try:
        blocks = fs.cat_ranges([path] * len(ranges), [a for a, _ in ranges], [b for _, b in ranges])
    except Exception as error:
        raise _failed(error) from None
    for block in blocks:
        if isinstance(block, Exception):
            raise _failed(block)
    return [bytes(b) for b in blocks]


def open_read(where: str) -> IO[bytes]:
    """The file or object `where`, open for reading as a stream."""
    if not is_url(where):
        return open(where, "rb")
    fs, path = resolve(where)
    try:
        # The next block is fetched on a thread while this one is read.
        file: IO[bytes] = fs.open(
            path,
            "rb",
            block_size=READ_BLOCK,
            cache_type="background",
            cache_options={"maxblocks": 2},
        )
    except Exception as error:
        raise _failed(error) from None
    return file


def read_bytes(where: str) -> bytes:
    with open_read(where) as file:
        return file.read()


class Folder:
    """An output folder: a local folder, or a prefix of an object store.
    Files are named by their names in the folder. A file is written under
    staged(name) and published once the manifest lists it: locally a
    temporary name, renamed; on an object store its own name, as an object
    is there whole or not at all."""

    def __init__(self, where: str | os.PathLike[str]) -> None:
        text = local(where)
        self.remote = is_url(text)
        if self.remote:
            self.fs, root = resolve(text)
            self.root = root.rstrip("/")
            self.path = Path(self.root)  # unused for I/O; keeps messages uniform
            self.where = canonical(text)
        else:
            self.path = Path(os.path.abspath(text))
            self.where = str(self.path)

    def __str__(self) -> str:
        return self.where

    def location(self, name: str) -> str:
        """What examine() and messages take for file `name`."""
        return f"{self.where}/{name}" if self.remote else str(self.path / name)

    def _key(self, name: str) -> str:
        return f"{self.root}/{name}"

    def names(self) -> list[str] | None:
        """The names in the folder, sorted; None when there is none.
        Raises CorpusError when it is a file."""
        if not self.remote:
            if self.path.exists() and not self.path.is_dir():
                raise CorpusError(f"{self} exists and is not a folder")
            return sorted(os.listdir(self.path)) if self.path.is_dir() else None
        try:
            if self.fs.isfile(self.root):
                raise CorpusError(f"{self} exists and is not a folder")
            found = self.fs.find(self.root, maxdepth=None, withdirs=False)
        except CorpusError:
            raise
        except FileNotFoundError:
            return None
        except Exception as error:
            raise CorpusError(f"cannot list {self}: {_failed(error)}") from None
        names = [str(n)[len(self.root) + 1 :] for n in found if str(n).startswith(self.root + "/")]
        return sorted(names) if names else None

    def is_empty(self) -> bool:
        try:
            return not self.names()
        except CorpusError:
            return False

    def check_writable(self) -> None:
        if not self.remote:
            check_writable(self.path)

    def make(self) -> None:
        if not self.remote:
            self.path.mkdir(parents=True, exist_ok=True)

    def staged(self, name: str) -> str:
        """The name file `name` is written under until it is published."""
        return name if self.remote else name + TEMPORARY

    def publish(self, name: str) -> None:
        """Gives the complete file staged(name) its name."""
        if not self.remote:
            os.replace(self.path / self.staged(name), self.path / name)

    def create(self, name: str, buffering: int, rewritten: bool = False) -> IO[bytes]:
        """A file to write `name` through; seal() completes it. An object
        is written to a local temporary file too (what fingerprints it),
        and uploaded as it grows, or whole by seal() where a header is
        `rewritten` at the end."""
        if not self.remote:
            return self.path.joinpath(name).open("wb", buffering=buffering)
        if not rewritten:
            try:
                return StreamedUpload(self.fs, self._key(name), buffering)  # type: ignore[return-value]
            except Exception as error:
                raise _failed(error) from None
        return tempfile.TemporaryFile(prefix="tavrel-shard-")

    def seal(self, name: str, file: IO[bytes]) -> None:
        """Makes what was written to `file` (from create(name)) durable
        under `name`, and closes it. Raises OSError."""
        file.flush()
        if not self.remote:
            os.fsync(file.fileno())
            file.close()
            return
        if isinstance(file, StreamedUpload):
            file.finish()
            return
        try:
            file.seek(0)
            with self.fs.open(self._key(name), "wb", block_size=WRITE_BLOCK) as out:
                shutil.copyfileobj(file, out, WRITE_BLOCK)
        except Exception as error:
            raise _failed(error) from None
        finally:
            file.close()

    def put(self, name: str, data: bytes, temporary: str) -> None:
        """Writes `name` whole: a reader sees the old content or the new.
        Locally through `name` + `temporary`, flushed and renamed; on an
        object store as one PUT. Raises OSError."""
        if self.remote:
            try:
                self.fs.pipe_file(self._key(name), data)
            except Exception as error:
                raise _failed(error) from None
            return
        path = self.path / name
        write_whole(path, data, path.with_name(name + temporary))

    def read(self, name: str) -> bytes:
        """Raises FileNotFoundError or OSError."""
        if not self.remote:
            return (self.path / name).read_bytes()
        try:
            return bytes(self.fs.cat_file(self._key(name)))
        except FileNotFoundError:
            raise
        except Exception as error:
            raise _failed(error) from None

    def open_read(self, name: str) -> IO[bytes]:
        return open_read(self.location(name))

    def rename(self, old: str, new: str) -> None:
        """Gives `old` the name `new`: on an object store a copy (made on
        the server), then the old key removed."""
        if not self.remote:
            os.replace(self.path / old, self.path / new)
            return
        try:
            self.fs.copy(self._key(old), self._key(new))
            self.fs.rm_file(self._key(old))
        except Exception as error:
            raise _failed(error) from None

    def remove(self, name: str) -> None:
        if not self.remote:
            (self.path / name).unlink(missing_ok=True)
            return
        with contextlib.suppress(FileNotFoundError):
            try:
                self.fs.rm_file(self._key(name))
            except FileNotFoundError:
                raise
            except Exception as error:
                raise _failed(error) from None

    def exists(self, name: str) -> bool:
        if not self.remote:
            return (self.path / name).exists()
        try:
            return bool(self.fs.exists(self._key(name)))
        except Exception as error:
            raise _failed(error) from None

    def size(self, name: str) -> int:
        if not self.remote:
            return (self.path / name).stat().st_size
        return int(info(self.location(name))["size"])

    def sync(self) -> None:
        """Flushes the folder's entries (an object store has none to flush)."""
        if not self.remote:
            sync_folder(self.path)


def write_whole(path: Path, data: bytes, side: Path | None = None) -> None:
    """Writes the local file `path` whole, so that it never holds part of
    `data`: through `side` (by default a new temporary file beside it, made
    for this process alone), flushed to disk and renamed over `path`, then
    the folder flushed. A failure removes `side`. Raises OSError."""
    if side is None:
        fd, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
        side = Path(temporary)
    else:
        fd = os.open(side, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(side, path)
    except BaseException:
        side.unlink(missing_ok=True)
        raise
    sync_folder(path.parent)


def sync_folder(folder: Path) -> None:
    """Flushes a local folder's entries: a rename in it survives a crash."""
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
