"""The options of --shuffle, the validation split and --name, the names of
their shards, and which split a document goes to (reorder.py writes them).

A document goes to "val" by the keyed hash of its bytes as read (BLAKE2b
of 8 bytes keyed by --val-seed): with --val-fraction F when the hash, read
as a big-endian integer, is below F x 2^64; with --val-documents N when
(hash, input, record) is among the N smallest, which a first reading pass
finds. The hash depends on the document alone, so the split is the same
whatever the workers, the piece size, the shuffle or a resume.
"""

from __future__ import annotations

import hashlib
import heapq
import re
from collections.abc import Sequence
from dataclasses import dataclass

from ..errors import CorpusError
from ..io.cuts import Resume
from ..io.documents import ReadOptions, Tally, read_segments
from ..io.inputs import Input
from ..io.manifest import ResumeState
from ..io.shards import shard_files

DEFAULT_SHUFFLE_WINDOW = 64 << 20
SPLITS = ("val", "train")
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
DOCS_SUFFIX = ".docs"  # each document's input and record, as two little-endian uint64


@dataclass(frozen=True)
class OrderOptions:
    """--shuffle, the split and the names; all None: the plain writer."""

    shuffle: int | None = None
    shuffle_window: int = DEFAULT_SHUFFLE_WINDOW
    val_fraction: float | None = None
    val_documents: int | None = None
    val_seed: int = 0
    name: str | None = None

    @property
    def split(self) -> bool:
        return self.val_fraction is not None or self.val_documents is not None

    @property
    def active(self) -> bool:
        return self.shuffle is not None or self.split or self.name is not None

    def as_json(self) -> dict[str, object]:
        if not self.active:
            return {}  # the options of a plain run stay those it always had
        return {
            "shuffle": self.shuffle,
            "shuffle_window": self.shuffle_window if self.shuffle is not None else None,
            "val_fraction": self.val_fraction,
            "val_documents": self.val_documents,
            "val_seed": self.val_seed,
            "name": self.name,
        }

    def check(self) -> None:
        if self.val_fraction is not None and not 0 < self.val_fraction < 1:
            raise CorpusError(
                f"--val-fraction {self.val_fraction}: give a number between 0 and 1", 2
            )
        if self.val_fraction is not None and self.val_documents is not None:
            raise CorpusError("--val-fraction and --val-documents exclude each other: give one", 2)
        if self.val_documents is not None and self.val_documents < 1:
            raise CorpusError(f"--val-documents {self.val_documents}: give at least 1", 2)
        if self.name is not None and not NAME.fullmatch(self.name):
            raise CorpusError(
                f"--name {self.name!r}: use letters, digits, '.', '_' and '-' (no folder)", 2
            )


def shard_names(layout: str, name: str | None, split: str | None, index: int) -> list[str]:
    """The files of a shard (its ids first, its documents' sources last), as
    the layout's loaders expect them: llm.c's NAME_val_000000.bin, Megatron's
    PREFIX_train_00001_text_document.bin/.idx, NAME-train-00002.bin/.index."""
    if name is None and split is None:
        stems = [n.removesuffix(".bin") for n in shard_files(layout, index)]
        return shard_files(layout, index) + [stems[0] + DOCS_SUFFIX]
    name = name or "shard"
    if layout == "llmc":
        stem = "_".join([name] + ([split] if split else []) + [f"{index:06d}"])
        return [stem + ".bin", stem + DOCS_SUFFIX]
    if layout == "megatron":
        stem = "_".join([name] + ([split] if split else []) + [f"{index:05d}", "text_document"])
        return [stem + ".bin", stem + ".idx", stem + DOCS_SUFFIX]
    stem = "-".join([name] + ([split] if split else []) + [f"{index:05d}"])
    return [stem + ".bin", stem + ".index", stem + DOCS_SUFFIX]


def open_files(layout: str, order: OrderOptions, state: ResumeState | None) -> list[str]:
    """The files of the shards open after the state `state` (the manifest's
    "next"; None before the first manifest): a run may leave them under
    their temporary names."""
    splits: Sequence[str | None] = SPLITS if order.split else (None,)
    window = state.window if state else None
    indexes = window.open_indexes if window else list(range(len(splits)))
    return [n for s, k in zip(splits, indexes) for n in shard_names(layout, order.name, s, k)]


class Splitter:
    """Which split a document goes to, from its keyed hash."""

    def __init__(
        self, order: OrderOptions, threshold: list[int] | None = None, every: bool = False
    ) -> None:
        self.key = str(order.val_seed).encode()
        self.fraction = order.val_fraction
        self.threshold = threshold  # --val-documents: the last (hash, input, record) in val
        # --val-documents N for inputs of N documents or fewer: all go to val.
        self.every_document = every
        # --val-fraction: a digest is in val when below these bytes (2^64 F, big-endian).
        self.limit = (
            int(self.fraction * 2**64).to_bytes(8, "big") if self.fraction is not None else None
        )

    def hasher(self) -> hashlib.blake2b:
        return hashlib.blake2b(digest_size=8, key=self.key)

    def is_val(self, digest: bytes, source: tuple[int, int]) -> bool:
        value = int.from_bytes(digest, "big")
        if self.fraction is not None:
            return value < int(self.fraction * 2**64)
        assert self.threshold is not None
        return [value, *source] <= self.threshold


def _anywhere(
    buffer: bytearray, size: int, resume: Resume | None, final: bool
) -> tuple[int, Resume | None]:
    """Cuts a long document anywhere: its hash takes the bytes in any
    segments, and memory stays at a piece."""
    return size, None


def val_threshold(
    inputs: Sequence[Input], read: ReadOptions, piece_bytes: int, splitter: Splitter, count: int
) -> tuple[list[int], int]:
    """--val-documents N: the N documents of smallest (hash, input, record),
    found by reading the inputs once; returns the greatest of them and the
    number of documents."""
    heap: list[tuple[int, int, int]] = []  # negated, so the root is the greatest kept
    documents = 0
    for number, source in enumerate(inputs):
        hasher, record = splitter.hasher(), 0
        for segment in read_segments(source, read, piece_bytes, Tally(), _anywhere):
            hasher.update(segment.data)
            if segment.last:
                key = (-int.from_bytes(hasher.digest(), "big"), -number, -record)
                if len(heap) < count:
                    heapq.heappush(heap, key)
                elif key > heap[0]:
                    heapq.heapreplace(heap, key)
                hasher, record, documents = splitter.hasher(), record + 1, documents + 1
    return ([-v for v in heap[0]] if heap else [-1, 0, 0]), documents
