"""Seeded shuffling and a validation split: documents written whole, in a
seeded order, each to the shards of its split.

The pieces come back in input order, as for the plain writer. Documents are
gathered whole (their ids, their input and record) into windows: a window
closes after the piece that takes its pieces' text to `shuffle_window`
bytes (after every piece without --shuffle), and its documents, those that
end in its pieces, are written in the order of a permutation drawn from a
generator seeded with the seed and the window's number. So a document
moves only within its window, and the memory held is a window's ids.

A document goes to the "val" split when its keyed hash (BLAKE2b of its
bytes as read, keyed by --val-seed) says so, and to "train" otherwise:
the hash depends on the document alone, so the split is the same whatever
the workers, the piece size, the shuffle or a resume.

Each split writes its own shards. When a shard of either fills, every open
shard that holds ids or document ends is completed with it (a checkpoint),
so the manifest always describes a state both splits can resume from: the
window being written (where its first document begins, so that the
window's documents can be read again), how many of its documents and ids
of the next are written, and the counts before the window.
"""

from __future__ import annotations

import hashlib
import heapq
import os
import random
import re
import sys
from array import array
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from .documents import ReadOptions, Segment, Tally, read_segments, read_whole
from .errors import CorpusError
from .inputs import Input
from .manifest import Manifest, write_manifest
from .output_folder import fingerprints
from .piece_codec import PieceOutput
from .shards import ShardFile, shard_files, writing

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


def open_files(layout: str, order: OrderOptions, state: Manifest | None) -> list[str]:
    """The files of the shards open after the state `state` (the manifest's
    "next"; None before the first manifest): a run may leave them under
    their temporary names."""
    splits: Sequence[str | None] = SPLITS if order.split else (None,)
    indexes = (state or {}).get("open_indexes", list(range(len(splits))))
    return [n for s, k in zip(splits, indexes) for n in shard_names(layout, order.name, s, k)]


class Splitter:
    """Which split a document goes to, from its keyed hash."""

    def __init__(self, order: OrderOptions, threshold: list[int] | None = None) -> None:
        self.key = str(order.val_seed).encode()
        self.fraction = order.val_fraction
        self.threshold = threshold  # --val-documents: the last (hash, input, record) in val

    def hasher(self) -> hashlib.blake2b:
        return hashlib.blake2b(digest_size=8, key=self.key)

    def is_val(self, digest: bytes, source: tuple[int, int]) -> bool:
        value = int.from_bytes(digest, "big")
        if self.fraction is not None:
            return value < int(self.fraction * 2**64)
        assert self.threshold is not None
        return [value, *source] <= self.threshold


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
        for segment in read_segments(source, read, piece_bytes, Tally(), None):
            hasher.update(segment.data)
            if segment.last:
                key = (-int.from_bytes(hasher.digest(), "big"), -number, -record)
                if len(heap) < count:
                    heapq.heappush(heap, key)
                elif key > heap[0]:
                    heapq.heapreplace(heap, key)
                hasher, record, documents = splitter.hasher(), record + 1, documents + 1
    return ([-v for v in heap[0]] if heap else [-1, 0, 0]), documents


class Shard:
    """A shard of one split being written, with its documents' sources."""

    def __init__(self, folder: Path, layout: str, names: list[str], index: int) -> None:
        self.names, self.index = names, index
        self.file = ShardFile(folder, layout, index, names=names[:-1])
        self.sources = array("Q")
        self.folder = folder

    def complete(self) -> list[Path]:
        self.file.complete()
        path = self.folder / (self.names[-1] + ".tmp")
        with writing(path), path.open("wb") as f:
            sources = array("Q", self.sources)
            if sys.byteorder == "big":
                sources.byteswap()
            f.write(sources.tobytes())
            f.flush()
            os.fsync(f.fileno())
        return self.file.temporaries() + [path]

    def publish(self) -> None:
        self.file.publish()
        with writing(self.folder / self.names[-1]):
            os.replace(self.folder / (self.names[-1] + ".tmp"), self.folder / self.names[-1])


@dataclass
class Document:
    ids: bytes
    source: tuple[int, int]  # input, record
    split: str | None


_COUNTS = (
    "text_bytes",
    "replaced_bytes",
    "unknown_clusters",
    "skipped_records",
    "markers_replaced",
)


class DocumentWriter:
    """Gathers the pieces' documents into windows and writes each window's
    documents whole, in its seeded order, to the shards of their splits."""

    def __init__(
        self,
        folder: Path,
        manifest: Manifest,
        layout: str,
        cap: int,
        order: OrderOptions,
        splitter: Splitter | None,
    ) -> None:
        self.folder, self.manifest, self.layout, self.cap = folder, manifest, layout, cap
        self.order, self.splitter = order, splitter
        state = manifest["next"]
        self.piece = state["piece"]  # the next piece expected
        self.first = state.get("first", self.piece)  # the window's first piece
        self.window = state.get("window", 0)
        self.emitted, self.skip = state.get("emitted", 0), state["skip"]
        self.records: dict[str, int] = dict(state.get("records", {}))  # input -> documents
        self.counter = state.get("counter", 2 if order.split else 1)
        self.input_ends: dict[str, list[int]] = {}  # for the totals; no token ranges
        self.window_bytes = 0
        self.documents: list[Document] = []
        self.counts = dict.fromkeys(_COUNTS, 0)  # of the window's pieces
        self.parts: list[bytes] = []  # ids of the document being gathered
        self.begun = self.piece  # where it began
        self.hasher = splitter.hasher() if splitter else None
        splits: Sequence[str | None] = SPLITS if order.split else (None,)
        indexes = state.get("open_indexes", list(range(len(splits))))
        self.shards: dict[str | None, Shard] = {
            s: self._open(s, k) for s, k in zip(splits, indexes)
        }

    def _open(self, split: str | None, index: int) -> Shard:
        names = shard_names(self.layout, self.order.name, split, index)
        return Shard(self.folder, self.layout, names, index)

    # --- gathering ---------------------------------------------------------

    def add(self, piece: object, output: PieceOutput) -> None:
        from .encode import Piece  # the type only; encode imports this module

        assert isinstance(piece, Piece) and piece.index == self.piece
        if output.fingerprints:
            self._fingerprints(piece, output.fingerprints)
        ids = memoryview(output.ids)
        start = 0
        ends = iter(zip(output.ends, piece.inputs))
        for segment in piece.segments:
            if self.hasher is not None:
                data = segment.data if isinstance(segment, Segment) else read_whole(segment)
                self.hasher.update(data)
            last = segment.last if isinstance(segment, Segment) else True
            if not last:
                continue
            end, number = next(ends)
            self.parts.append(bytes(ids[2 * start : 2 * end]))
            start = end
            self._ended(number)
        self.parts.append(bytes(ids[2 * start :]))
        self._counted(piece, output.replaced, output.unknown, output.markers_replaced)

    def skip_empty(self, piece: object) -> None:
        self._counted(piece, 0, 0, 0)

    def _ended(self, number: int) -> None:
        """The document being gathered ended: kept in the window, unless it
        ended before the window (read again on a resume)."""
        ids, self.parts = b"".join(self.parts), []
        digest = self.hasher.digest() if self.hasher is not None else b""
        if self.splitter is not None:
            self.hasher = self.splitter.hasher()
        begun, self.begun = self.begun, self.piece
        if self.piece < self.first:
            return
        if not self.documents:
            self.window_start = begun
        record = self.records.get(str(number), 0)
        self.records[str(number)] = record + 1
        split = None
        if self.splitter is not None:
            split = "val" if self.splitter.is_val(digest, (number, record)) else "train"
        self.documents.append(Document(ids, (number, record), split))

    def _counted(self, piece: object, replaced: int, unknown: int, carets: int) -> None:
        from .encode import Piece

        assert isinstance(piece, Piece)
        if piece.index >= self.first:
            for key, value in zip(_COUNTS, (piece.size, replaced, unknown, piece.skipped, carets)):
                self.counts[key] += value
            self.window_bytes += piece.size
        self.piece += 1
        if self.piece > self.first and self.window_bytes >= self._window():
            self._write_window()

    def _window(self) -> int:
        return self.order.shuffle_window if self.order.shuffle is not None else 0

    # --- writing -------------------------------------------------------------

    def _write_window(self) -> None:
        order = list(range(len(self.documents)))
        if self.order.shuffle is not None:
            random.Random(f"tavrel-shuffle {self.order.shuffle} {self.window}").shuffle(order)
        for k, at in enumerate(order):
            if k < self.emitted:
                continue  # written before a resume
            self.emitted = k
            document = self.documents[at]
            self._write(document, self.skip)
            self.skip = 0
        state = self.manifest["next"]
        for key in _COUNTS:
            state[key] += self.counts[key]
        self.documents, self.counts, self.window_bytes = [], dict.fromkeys(_COUNTS, 0), 0
        self.window, self.first, self.emitted = self.window + 1, self.piece, 0

    def _write(self, document: Document, skip: int) -> None:
        shard = self.shards[document.split]
        ids = memoryview(document.ids)[2 * skip :]
        written = skip
        while True:
            if self._full(shard):
                self._checkpoint(written)
                shard = self.shards[document.split]
            room = (
                len(ids)
                if self.layout == "megatron"
                else min(len(ids), 2 * (self.cap - shard.file.tokens))
            )
            shard.file.write(ids[:room])
            written += room // 2
            ids = ids[room:]
            if not ids:
                break
        shard.file.end_document()
        shard.sources.extend(document.source)
        self.manifest["documents"] += 1

    def _full(self, shard: Shard) -> bool:
        tokens = shard.file.tokens
        if tokens < self.cap:
            return False
        ends = shard.file.ends
        return self.layout != "megatron" or (bool(ends) and ends[-1] == tokens)

    def _checkpoint(self, written: int) -> None:
        """Completes every open shard that holds anything, records where the
        run stands, gives the shards their names, then opens the next ones
        (so a run killed before the manifest is written leaves only files
        of shards that the manifest names)."""
        completed: list[tuple[str | None, Shard]] = []
        indexes = {s: shard.index for s, shard in self.shards.items()}
        for split, shard in self.shards.items():
            if not (shard.file.tokens or shard.file.ends):
                continue
            self._list(shard, split)
            completed.append((split, shard))
            indexes[split] = self.counter
            self.counter += 1
        state = self.manifest["next"]
        state.update(
            {
                "piece": self.window_start,
                "first": self.first,
                "window": self.window,
                "emitted": self.emitted,
                "skip": written,
                "records": self._window_records(),
                "counter": self.counter,
                "open_indexes": list(indexes.values()),
            }
        )
        write_manifest(self.folder, self.manifest)
        for split, shard in completed:
            shard.publish()
            self.shards[split] = self._open(split, indexes[split])

    def _window_records(self) -> dict[str, int]:
        """The records counted before the window being written."""
        records = dict(self.records)
        for document in self.documents:
            records[str(document.source[0])] -= 1
        return {k: v for k, v in records.items() if v}

    def _list(self, shard: Shard, split: str | None) -> None:
        paths = shard.complete()
        entry: dict[str, object] = {
            "files": shard.names,
            "tokens": shard.file.tokens,
            "documents": len(shard.file.ends),
            "size": shard.file.size_on_disk(),
            "fingerprints": fingerprints(paths),
        }
        if split is not None:
            entry["split"] = split
        self.manifest["shards"].append(entry)
        self.manifest["tokens"] += shard.file.tokens

    def _fingerprints(self, piece: object, found: tuple[str, ...]) -> None:
        from .encode import Writer

        Writer._fingerprints(self, piece, found)  # type: ignore[arg-type]

    def finish(self) -> None:
        if self.documents or self.counts != dict.fromkeys(_COUNTS, 0):
            self._write_window()
        # Each input's documents, those written before a resume too.
        self.input_ends = {k: [0, v] for k, v in self.records.items()}
        completed = []
        for split, shard in self.shards.items():
            if shard.file.tokens or shard.file.ends:
                self._list(shard, split)
                completed.append(shard)
            else:
                shard.file.abandon()
        write_manifest(self.folder, self.manifest)
        for shard in completed:
            shard.publish()
        self.shards = {}

    def abandon(self) -> None:
        for shard in self.shards.values():
            shard.file.abandon()
        self.shards = {}

    def splits(self) -> dict[str, dict[str, int]]:
        """Per split: its shards, documents and ids."""
        out: dict[str, dict[str, int]] = {}
        for shard in self.manifest["shards"]:
            tally = out.setdefault(
                str(shard.get("split")), {"shards": 0, "documents": 0, "tokens": 0}
            )
            tally["shards"] += 1
            tally["documents"] += shard["documents"]
            tally["tokens"] += shard["tokens"]
        return out
