"""Seeded shuffling and a validation split: documents written whole, in a
seeded order, each to the shards of its split.

The pieces come back in input order, as for the plain writer. Documents are
gathered whole (their ids, their input and record) into windows: a window
closes after the piece that takes its pieces' text to `shuffle_window`
bytes (after every piece without --shuffle), and its documents, those that
end in its pieces, are written in the order of a permutation drawn from a
generator seeded with the seed and the window's number. So a document
moves only within its window, and the memory held is a window's ids.

A document goes to the split that order_options.Splitter says, by its
keyed hash. Each split writes its own shards. When a shard of either
fills, every open shard that holds ids or document ends is completed with
it (a checkpoint), so the manifest always describes a state both splits
can resume from: the window being written (the piece where its first
document begins, so that its documents can be read again, its first piece
and its number), how many ids of each split's run of the window are
written, and the counts before the window.
"""

from __future__ import annotations

import bisect
import itertools
import random
import sys
from array import array
from collections.abc import Sequence
from typing import TYPE_CHECKING, cast

from .. import _codec
from ..io.cuts import Segment
from ..io.documents import read_whole
from ..io.manifest import COUNTS, Manifest, ShardEntry, ShardListing, Window
from ..io.shards import ShardFile
from ..io.storage import Folder
from .order_options import SPLITS, OrderOptions, Splitter, shard_names
from .piece_codec import PieceOutput

if TYPE_CHECKING:
    from .plan import Piece


def permutation(seed: str, count: int) -> array[int]:
    """range(count) in the order random.Random(seed).shuffle() gives it."""
    generator = random.Random(seed)
    order = array("Q")
    if count < 1 << 32:
        order.frombytes(_codec.shuffled_order(generator.getstate()[1], count))
    else:  # draws of more than 32 bits: Python's own loop
        items = list(range(count))
        generator.shuffle(items)
        order.extend(items)
    return order


class Shard:
    """A shard of one split being written, with its documents' sources."""

    def __init__(self, folder: Folder, layout: str, names: list[str], index: int) -> None:
        self.names, self.index = names, index
        self.file = ShardFile(folder, layout, index, names=names[:-1])
        self.sources = array("Q")

    def complete(self) -> list[str]:
        """Completes the shard's files, the sources last, under their
        temporary names; returns their fingerprints."""
        self.file.complete()
        sources = array("Q", self.sources)
        if sys.byteorder == "big":
            sources.byteswap()
        self.file.add_file(self.names[-1], sources.tobytes())
        return self.file.fingerprints()

    def publish(self) -> None:
        self.file.publish()


class DocumentWriter:
    """Gathers the pieces' documents into windows and writes each window's
    documents whole, in its seeded order, to the shards of their splits.

    A window is held as arrays, not as an object a document: its ids in
    one buffer (a document's ids follow the one before it, so a document
    spread over pieces is whole there), and per document its end, input,
    record and split. Each split's documents of the window are joined in
    the window's order and written in runs that fill a shard at a time
    (first those of "val", then those of "train"). The loops over the
    documents (their hashes, the permutation, the join) are native
    (_codec's DocumentHash, shuffled_order, gather): a corpus of a short
    document a line holds hundreds of thousands in a window."""

    def __init__(
        self,
        folder: Folder,
        manifest: Manifest,
        layout: str,
        cap: int,
        order: OrderOptions,
        splitter: Splitter | None,
    ) -> None:
        self.folder, self.manifest, self.layout, self.cap = folder, manifest, layout, cap
        self.listing = ShardListing(folder, manifest)
        self.order, self.splitter = order, splitter
        state = manifest.state
        # A shard open for each split, numbered from 0 in one sequence; none
        # for train when every document goes to val, so that val's shards
        # are numbered without a gap.
        opened = 1 if not order.split or (splitter and splitter.every_document) else len(SPLITS)
        at = state.window or Window(
            first=state.piece,
            window=0,
            written={},
            records={},
            counter=opened,
            open_indexes=list(range(opened)),
        )
        self.piece = state.piece  # the next piece expected
        self.start = self.piece  # where the window's first document begins
        self.first = at.first  # the window's first piece
        self.window = at.window
        self.written: dict[str, int] = dict(at.written)  # ids, per split
        self.records: dict[int, int] = {int(k): v for k, v in at.records.items()}
        self.before = dict(self.records)  # the records before the window
        self.counter = at.counter
        self.input_ends: dict[str, list[int]] = {}  # for the totals; no token ranges
        self._new_window(bytearray())
        self.open_since: int | None = None  # where the document the ids end in began
        # The split's hash, which keeps a document's state across pieces.
        self.hash = _codec.DocumentHash(splitter.key) if splitter is not None else None
        self.splits: Sequence[str | None] = SPLITS if order.split else (None,)
        indexes = at.open_indexes
        self.shards: dict[str | None, Shard] = {
            s: self._open(s, k) for s, k in zip(self.splits, indexes)
        }

    def _new_window(self, carry: bytearray) -> None:
        self.ids = carry  # the ids of the window, from its first document's
        self.ends = array("Q")  # in ids, after each document
        self.numbers = array("Q")
        self.record_numbers = array("Q")
        self.val = bytearray()  # 1 for a document of "val"
        self.counts = dict.fromkeys(COUNTS, 0)  # of the window's pieces
        self.window_bytes = 0

    def _open(self, split: str | None, index: int) -> Shard:
        names = shard_names(self.layout, self.order.name, split, index)
        return Shard(self.folder, self.layout, names, index)

    # --- gathering ---------------------------------------------------------

    def add(self, piece: Piece, output: PieceOutput) -> None:
        assert piece.index == self.piece
        if output.fingerprints:
            self._fingerprints(piece, output.fingerprints)
        ends, ids = output.ends, output.ids
        digests = self._digests(piece) if self.hash is not None else b""
        if piece.index < self.first:
            # Read again on a resume: only the document that goes on into
            # the window is kept.
            if ends:
                self.ids = bytearray(memoryview(ids)[2 * ends[-1] :])
            else:
                self.ids += ids
        else:
            base = len(self.ids) // 2
            self.ids += ids
            self.ends.extend(map(base.__add__, ends))
            for number, group in itertools.groupby(piece.inputs):
                count = len(list(group))
                record = self.records.get(number, 0)
                self.records[number] = record + count
                self.numbers.extend([number] * count)
                self.record_numbers.extend(range(record, record + count))
            if digests:
                self._split(digests, len(ends))
        last = piece.segments[-1] if piece.segments else None
        inside = last is not None and isinstance(last, Segment) and not last.last
        if not inside:
            self.open_since = None
        elif ends or self.open_since is None:
            self.open_since = piece.index
        self._counted(piece, output.replaced, output.unknown, output.markers_replaced)

    def _digests(self, piece: Piece) -> bytes:
        """The keyed hashes (8 bytes each) of the documents that end in
        `piece`."""
        assert self.hash is not None
        if not piece.wholes:  # then every segment is a Segment
            return self.hash.digests(cast("list[Segment]", piece.segments))
        return self.hash.digests(
            [
                s if isinstance(s, Segment) else Segment(read_whole(s), True, True)
                for s in piece.segments
            ]
        )

    def _split(self, digests: bytes, count: int) -> None:
        assert self.splitter is not None and len(digests) == 8 * count
        limit = self.splitter.limit
        if limit is not None:  # --val-fraction: compare the big-endian bytes
            self.val += _codec.below(digests, limit)
            return
        numbers, records = self.numbers, self.record_numbers
        at = len(numbers) - count
        self.val.extend(
            self.splitter.is_val(digests[8 * k : 8 * k + 8], (numbers[at + k], records[at + k]))
            for k in range(count)
        )

    def skip_empty(self, piece: Piece) -> None:
        self._counted(piece, 0, 0, 0)

    def _counted(self, piece: Piece, replaced: int, unknown: int, carets: int) -> None:
        if piece.index >= self.first:
            for key, value in zip(COUNTS, (piece.size, replaced, unknown, piece.skipped, carets)):
                self.counts[key] += value
            self.window_bytes += piece.size
        self.piece += 1
        window = self.order.shuffle_window if self.order.shuffle is not None else 0
        if self.piece > self.first and self.window_bytes >= window:
            self._write_window()

    # --- writing -------------------------------------------------------------

    def _write_window(self) -> None:
        count = len(self.ends)
        if self.order.shuffle is None:
            order = array("Q", range(count))
        else:
            order = permutation(f"tavrel-shuffle {self.order.shuffle} {self.window}", count)
        for split in self.splits:
            self._write_run(split, order)
        self.manifest.state.add(self.counts)
        tail = len(self.ends) and self.ends[-1]
        carry = bytearray(memoryview(self.ids)[2 * tail :])
        self.before = dict(self.records)
        self.start = self.open_since if self.open_since is not None else self.piece
        self.window, self.first, self.written = self.window + 1, self.piece, {}
        self._new_window(carry)

    def _write_run(self, split: str | None, order: array[int]) -> None:
        """Writes the documents of `split` of the window, in the window's
        `order`, to its shards, less the ids written before a resume."""
        flags = None if split is None else self.val
        data, joined_ends, joined_sources = _codec.gather(
            self.ids,
            self.ends,
            order,
            flags,
            int(split == "val"),
            self.numbers,
            self.record_numbers,
        )
        ends, sources = array("Q"), array("Q")
        ends.frombytes(joined_ends)
        sources.frombytes(joined_sources)
        key = str(split)
        at = self.written.get(key, 0)
        k = bisect.bisect_right(ends, at)
        total = len(data) // 2
        while at < total or k < len(ends):
            shard = self.shards[split]
            if self._full(shard):
                self._checkpoint()
                shard = self.shards[split]
            room = self.cap - shard.file.tokens
            if self.layout == "megatron":  # whole documents, the last one past the cap
                j = min(bisect.bisect_left(ends, at + room, k), len(ends) - 1)
                cut = ends[j]
                j += 1
            else:
                cut = min(total, at + room)
                j = bisect.bisect_right(ends, cut, k)
            base = shard.file.tokens - at
            shard.file.write(memoryview(data)[2 * at : 2 * cut])
            shard.file.ends.extend(map(base.__add__, ends[k:j]))
            shard.sources.extend(sources[2 * k : 2 * j])
            self.manifest.documents += j - k
            at, k = cut, j
            self.written[key] = at

    def _full(self, shard: Shard) -> bool:
        tokens = shard.file.tokens
        if tokens < self.cap:
            return False
        ends = shard.file.ends
        return self.layout != "megatron" or (bool(ends) and ends[-1] == tokens)

    def _checkpoint(self, last: bool = False) -> None:
        """Completes every open shard that holds anything, records where the
        run stands, gives the shards their names, then opens the next ones
        (so a run killed before the manifest is written leaves only files
        of shards that the manifest names); the `last` time, opens none."""
        completed: list[tuple[str | None, Shard]] = []
        indexes = {s: shard.index for s, shard in self.shards.items()}
        started = [
            name
            for shard in self.shards.values()
            if shard.file.tokens or shard.file.ends
            for name in shard.names
        ]
        if started:
            self.listing.start(started)
        for split, shard in self.shards.items():
            if not (shard.file.tokens or shard.file.ends):
                if last:
                    shard.file.abandon()
                continue
            self._list(shard, split)
            completed.append((split, shard))
            indexes[split] = self.counter
            self.counter += 1
        self._record_state(indexes)
        self.listing.write(self.manifest)
        for split, shard in completed:
            shard.publish()
            if not last:
                self.shards[split] = self._open(split, indexes[split])

    def _record_state(self, indexes: dict[str | None, int]) -> None:
        """Where a resume begins: the window being written."""
        state = self.manifest.state
        state.piece, state.skip = self.start, 0
        state.window = Window(
            first=self.first,
            window=self.window,
            written=dict(self.written),
            records={str(k): v for k, v in self.before.items()},
            counter=self.counter,
            open_indexes=list(indexes.values()),
        )

    def _list(self, shard: Shard, split: str | None) -> None:
        found = shard.complete()
        self.manifest.shards.append(
            ShardEntry(
                shard.names,
                shard.file.tokens,
                len(shard.file.ends),
                shard.file.size_on_disk(),
                found,
                split,
            )
        )
        self.manifest.tokens += shard.file.tokens

    def _fingerprints(self, piece: Piece, found: tuple[str, ...]) -> None:
        from .writer import Writer

        Writer._fingerprints(self, piece, found)  # type: ignore[arg-type]

    def finish(self) -> None:
        if len(self.ends) or self.counts != dict.fromkeys(COUNTS, 0):
            self._write_window()
        # Each input's documents, those written before a resume too.
        self.input_ends = {str(k): [0, v] for k, v in self.records.items()}
        # Everything is written: a resume from the state recorded now reads
        # nothing again.
        self._checkpoint(last=True)
        self.shards = {}

    def abandon(self) -> None:
        for shard in self.shards.values():
            shard.file.abandon()
        self.shards = {}

    def split_counts(self) -> dict[str, dict[str, int]]:
        """Per split: its shards, documents and ids."""
        out = {str(s): {"shards": 0, "documents": 0, "tokens": 0} for s in self.splits}
        for shard in self.manifest.shards:
            tally = out[str(shard.split)]
            tally["shards"] += 1
            tally["documents"] += shard.documents
            tally["tokens"] += shard.tokens
        return out
