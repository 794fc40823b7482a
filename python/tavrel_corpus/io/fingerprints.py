"""Fingerprints of input files: what tells, on --resume and while a run
reads, that a file is still the one listed, at the cost of a few reads
however large the file."""

from __future__ import annotations

import hashlib
import os

from .kinds import HEAD, TAIL, sniff

# The fingerprint reads the whole of a file up to this size, and otherwise
# this many evenly spaced blocks of FINGERPRINT_BLOCK bytes, the first and
# the last included: enough to tell apart two files of one size in practice,
# at the cost of a few reads however large the corpus.
FINGERPRINT_WHOLE = 1 << 20
FINGERPRINT_BLOCKS = 16
FINGERPRINT_BLOCK = 1 << 16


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


def sampled(size: int) -> list[int]:
    """Where the blocks of a fingerprint of a file of `size` bytes begin."""
    step = (size - FINGERPRINT_BLOCK) // (FINGERPRINT_BLOCKS - 1)
    return [k * step for k in range(FINGERPRINT_BLOCKS)]


def fingerprint_and_kind(fd: int, size: int) -> tuple[str, str]:
    """The fingerprint of the open file `fd` of `size` bytes, and what
    sniff() finds in the blocks it read (the first and the last)."""
    if size <= FINGERPRINT_WHOLE:
        data = read_listed(fd, size)
        return fingerprint_of(data), sniff(data[:HEAD], data[-TAIL:], len(data))
    digest = hashlib.sha256(str(size).encode())
    head = tail = b""
    for offset in sampled(size):
        block = read_at(fd, FINGERPRINT_BLOCK, offset)
        digest.update(block)
        head, tail = head or block[:HEAD], block[-TAIL:]
    return digest.hexdigest(), sniff(head, tail, size)


def sniff_open(fd: int, size: int) -> str:
    return sniff(read_at(fd, HEAD, 0), read_at(fd, TAIL, max(size - TAIL, 0)), size)


def fingerprint_of(data: bytes) -> str:
    """The fingerprint of a file whose content is `data`, from the bytes a
    reader already holds."""
    digest = hashlib.sha256(str(len(data)).encode())
    if len(data) <= FINGERPRINT_WHOLE:
        digest.update(data)
    else:
        view = memoryview(data)
        for offset in sampled(len(data)):
            digest.update(view[offset : offset + FINGERPRINT_BLOCK])
    return digest.hexdigest()


def read_at(fd: int, n: int, offset: int) -> bytes:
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


def file_fingerprint(fd: int, size: int) -> str:
    """The fingerprint of the open, readable file `fd` of `size` bytes."""
    return fingerprint_and_kind(fd, size)[0]
