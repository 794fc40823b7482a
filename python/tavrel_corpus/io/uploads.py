"""Objects uploaded while they are written: a shard is written to a local
temporary file and its parts go to the object store on a thread as it
grows, so that once the shard is complete only its last part is left to
send, and the object appears whole or not at all (storage.py's Folder)."""

from __future__ import annotations

import contextlib
import os
import queue
import tempfile
import threading
from typing import Any

# The parts of an object uploaded while it is written: S3's smallest, so
# that little is left to send once the object is complete.
STREAM_PART = 5 << 20


def _failed(error: Exception) -> OSError:
    """An error of a remote file system as an OSError (a missing object or
    a denied request may come as another type)."""
    if isinstance(error, OSError):
        return error
    return OSError(f"{type(error).__name__}: {error}")


def _give_up(out: Any) -> None:
    """Drops an upload begun through fsspec's file `out` (s3fs aborts its
    multipart upload): no object. Closed, so that nothing is sent later."""
    out.discard()
    out.closed = True


class StreamedUpload:
    """A file written to a local temporary file and uploaded to an object
    store as it grows: each STREAM_PART bytes go to a thread that sends
    them, so that once the file is complete only its last part is left to
    send. The object appears, whole, when finish() returns. Written only
    forwards (no seek back); fileno() and seek() serve the reading of what
    was written, once it is flushed."""

    def __init__(self, fs: Any, key: str, buffering: int) -> None:
        self._local = tempfile.TemporaryFile(prefix="tavrel-shard-", buffering=buffering)
        self._fs, self._key = fs, key
        self._handed = 0  # bytes given to the thread
        self._error: BaseException | None = None
        self._work: queue.Queue[int | str] = queue.Queue()
        self._thread = threading.Thread(target=self._send, name=f"upload {key}", daemon=True)
        self._thread.start()

    def _send(self) -> None:
        out = None
        sent = 0
        try:
            out = self._fs.open(self._key, "wb", block_size=STREAM_PART)
            while True:
                item = self._work.get()
                if item == "abort":
                    _give_up(out)
                    return
                if item == "finish":
                    out.close()  # the last part, then the object is there whole
                    return
                assert isinstance(item, int)
                while sent < item:
                    block = os.pread(self._local.fileno(), min(item - sent, STREAM_PART), sent)
                    if not block:
                        raise OSError(f"the local copy ends at {sent:,} bytes, short of {item:,}")
                    out.write(block)
                    sent += len(block)
        except BaseException as error:  # reported by the writing thread
            self._error = error
            if out is not None:
                with contextlib.suppress(Exception):
                    _give_up(out)

    def _check(self) -> None:
        if self._error is not None:
            raise _failed(self._error) if isinstance(self._error, Exception) else self._error

    def write(self, data: bytes | memoryview) -> int:
        written = self._local.write(data)
        at = self._local.tell()
        if at - self._handed >= STREAM_PART:
            self._check()
            self._local.flush()
            self._handed = at
            self._work.put(at)
        return written

    def flush(self) -> None:
        self._local.flush()

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._local.seek(offset, whence)

    def fileno(self) -> int:
        return self._local.fileno()

    def finish(self) -> None:
        """Sends the rest and waits until the object is there. Raises
        OSError."""
        try:
            self._local.flush()
            end = self._local.seek(0, 2)
            if end > self._handed:
                self._work.put(end)
            self._work.put("finish")
            self._thread.join()
            self._check()
        finally:
            self._local.close()

    def close(self) -> None:
        """Gives the upload up, if it has not finished: no object."""
        if self._thread.is_alive():
            self._work.put("abort")
            self._thread.join()
        self._local.close()

    def __enter__(self) -> StreamedUpload:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
