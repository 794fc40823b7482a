"""Writing in input order: each piece's ids appended to the shard being
written, and the manifest's account of the run.

Invariant: the pieces come in order, each once; each time a shard is
complete, the manifest is replaced, listing it and where the next shard
begins (a piece, and how many of its ids are already written), before the
shard's files take their names. So a run that stops, however it stops,
leaves complete shards that the manifest lists, and --resume writes the
rest as a run that never stopped would.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..errors import CorpusError
from ..io.manifest import Manifest, ShardEntry, ShardListing, Totals
from ..io.shards import WHOLE_DOCUMENTS, ShardFile
from ..io.storage import Folder
from .options import EncodeOptions
from .piece_codec import PieceOutput
from .plan import Piece

if TYPE_CHECKING:
    from .reorder import DocumentWriter


class Writer:
    """Appends each piece's ids to the shards, in order, cutting shards as
    the layout says, and keeps the manifest's account of the run."""

    def __init__(self, folder: Folder, manifest: Manifest, options: EncodeOptions) -> None:
        self.folder, self.manifest = folder, manifest
        self.listing = ShardListing(folder, manifest)
        self.layout, self.cap = options.layout, options.shard_tokens
        self.model_name = manifest.tokenizer_name
        self.shard: ShardFile | None = None
        state = manifest.state
        self.piece, self.done = state.piece, state.skip  # ids of `piece` already written
        # The document ends of `piece` counted before a resume: those at or
        # below `done` (an end at a full shard's last offset is recorded in
        # it). None in a run that has written nothing yet.
        self.counted: int | None = self.done if manifest.shards else None
        self.input_ends: dict[str, list[int]] = state.input_ends  # input -> [end, documents]

    def _full(self) -> bool:
        return self.shard is not None and self.shard.full(self.cap)

    def _open(self) -> ShardFile:
        self.shard = ShardFile(self.folder, self.layout, len(self.manifest.shards), self.model_name)
        return self.shard

    def _write(self, ids: memoryview) -> None:
        while len(ids):
            if self._full():
                self._complete()
            shard = self.shard or self._open()
            room = (
                len(ids)
                if self.layout in WHOLE_DOCUMENTS
                else min(len(ids), 2 * (self.cap - shard.tokens))
            )
            shard.write(ids[:room])
            self.done += room // 2
            ids = ids[room:]

    def add(self, piece: Piece, output: PieceOutput) -> None:
        """Writes `output`, the ids of `piece`, less those already written."""
        assert piece.index == self.piece
        if output.fingerprints:
            self._fingerprints(piece, output.fingerprints)
        ids = memoryview(output.ids)
        at = self.done
        shard = self.shard
        if shard is not None and shard.tokens + len(ids) // 2 - at <= self.cap:
            self._add_to(shard, piece, output)
            return
        counted = self._counted()
        for end, number in zip(output.ends, piece.inputs):
            if end <= counted:
                continue  # written and counted before a resume
            self._write(ids[2 * self.done : 2 * end])
            # A new shard for an empty document before any id.
            ended = self.shard or self._open()
            ended.end_document()
            self.manifest.documents += 1
            self._input_ended(number, self.manifest.tokens + ended.tokens)
        self._write(ids[2 * self.done :])
        self._count(piece, output)

    def _fingerprints(self, piece: Piece, fingerprints: tuple[str, ...]) -> None:
        """Records the fingerprints of the files of `piece` that a worker
        read; refuses one that differs from the fingerprint already known."""
        inputs = self.manifest.inputs
        for number, fingerprint in zip(piece.wholes, fingerprints):
            entry = inputs[number]
            if entry.fingerprint is None:
                entry.fingerprint = fingerprint
            elif entry.fingerprint != fingerprint:
                raise CorpusError(
                    f"{entry.path} changed while it was read: its content is not that "
                    "of the listing"
                )

    def _add_to(self, shard: ShardFile, piece: Piece, output: PieceOutput) -> None:
        """add(), when the rest of the piece fits in `shard` without filling
        it: one write, and the document ends from the piece's."""
        at = self.done
        shard.write(memoryview(output.ids)[2 * at :])
        base = shard.tokens - len(output.ids) // 2  # where the piece's ids begin in the shard
        offset = self.manifest.tokens + base  # and in all the shards
        documents = 0
        counted = self._counted()
        for end, number in zip(output.ends, piece.inputs):
            if end <= counted:
                continue  # written and counted before a resume
            shard.ends.append(base + end)
            self._input_ended(number, offset + end)
            documents += 1
        self.manifest.documents += documents
        self._count(piece, output)

    def _counted(self) -> int:
        """The ids of `piece` whose document ends were counted before a
        resume, or -1: an empty document at a piece's start is counted here
        unless the run that stopped counted it."""
        return -1 if self.counted is None else self.counted

    def _input_ended(self, number: int, end: int) -> None:
        """Counts a document of input `number` that ends at `end` in all the
        shards."""
        entry = self.input_ends.setdefault(str(number), [0, 0])
        entry[0] = end
        entry[1] += 1

    def _count(self, piece: Piece, output: PieceOutput) -> None:
        state = self.manifest.state
        state.text_bytes += piece.size
        state.replaced_bytes += output.replaced
        state.unknown_clusters += output.unknown
        state.skipped_records += piece.skipped
        state.markers_replaced += output.markers_replaced
        self.piece, self.done, self.counted = self.piece + 1, 0, None

    def skip_empty(self, piece: Piece) -> None:
        """Counts a piece without segments (only skipped records)."""
        self.manifest.state.skipped_records += piece.skipped
        self.piece, self.counted = self.piece + 1, None

    def _complete(self) -> None:
        """Completes the shard being written: listed in the manifest, with
        its files' fingerprints, before they take their names (on an object
        store they take them as they are uploaded: recorded as started
        first)."""
        shard = self.shard
        assert shard is not None
        self.listing.start(shard.names)
        shard.complete()
        self.shard = None
        self.manifest.shards.append(
            ShardEntry(
                shard.names,
                shard.tokens,
                len(shard.ends),
                shard.size_on_disk(),
                shard.fingerprints(),
            )
        )
        self.manifest.tokens += shard.tokens
        # Where the next shard begins: the piece being written, of which
        # `done` ids are in the shards; the sums count the pieces before it.
        state = self.manifest.state
        state.piece, state.skip = self.piece, self.done
        state.input_ends = {k: list(v) for k, v in self.input_ends.items()}
        self.listing.write(self.manifest)  # flushes the folder too
        shard.publish()

    def finish(self) -> None:
        """Completes the last shard; the final manifest is written next."""
        if self.shard is not None and (self.shard.tokens or self.shard.ends):
            self._complete()
        elif self.shard is not None:
            self.shard.abandon()
            self.shard = None

    def abandon(self) -> None:
        if self.shard is not None:
            self.shard.abandon()
            self.shard = None


def finish_manifest(manifest: Manifest, writer: Writer | DocumentWriter) -> None:
    """Sets each input's token range and documents, the totals, and marks
    the run complete."""
    state = manifest.state
    manifest.next = None
    start = 0
    for number, entry in enumerate(manifest.inputs):
        end, documents = writer.input_ends.get(str(number), [start, 0])
        entry.tokens, entry.documents = [start, end], documents
        start = end
    manifest.totals = Totals(
        state.text_bytes,
        state.replaced_bytes,
        state.unknown_clusters,
        state.unknown_clusters / max(manifest.tokens, 1),
        state.skipped_records,
        state.markers_replaced,
    )
    manifest.complete = True
