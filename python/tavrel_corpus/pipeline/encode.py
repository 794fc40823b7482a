"""`tavrel-corpus encode`: a corpus into shards of token ids.

The inputs' documents (documents.py) are cut into segments of at most
`piece_bytes` bytes, and consecutive segments, of any number of documents and
files, are grouped into pieces of at most `piece_bytes` bytes; both follow
from the bytes and the options alone. Workers encode the pieces in any order;
this process takes the results back in order and appends them to the shard
being written (shards.py), then, each time a shard is complete, replaces the
manifest, which lists the complete shards and where the next one begins (a
piece, and how many of its ids are already written). A run that stops,
however it stops, leaves complete shards listed in the manifest; --resume
keeps them, reads the inputs up to that piece again without encoding them,
and redoes the rest, so the output is the same bytes as a run that never
stopped.

At most `window` tasks (a piece each on this machine, a few megabytes of
pieces each on a Dask cluster) are in flight, so memory stays bounded by the
number of workers times the task size, whatever the size of the corpus.
Into a new or empty folder, the local workers take the first window of tasks
while this process is still listing the inputs; nothing is written before the
listing is complete and sound.
"""

from __future__ import annotations

import functools
import gc
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import ParamSpec

from ..errors import CorpusError
from ..io.documents import ReadOptions, Segment, Tally, WholeFile, read_segments, whole_file
from ..io.folder_lock import holds_output
from ..io.inputs import Input, examine, iter_inputs
from ..io.kinds import Skipped
from ..io.manifest import (
    FORMAT,
    MANIFEST,
    VERSION,
    Manifest,
    is_ours,
    read_manifest,
    write_manifest,
)
from ..io.output_folder import Plan, plan
from ..io.shards import LLMC_MAX_TOKENS, WHOLE_DOCUMENTS, ShardFile
from ..io.storage import Folder, is_url
from ..io.storage import local as local_path
from ..tokenizer.model import Model, read_model
from .encoders import DEFAULT_ENCODING
from .notices import (
    Warnings,
    skipped_records_hint,
    skipped_records_warning,
    skipped_warning,
)
from .order_options import OrderOptions, Splitter, open_files, val_threshold
from .piece_codec import Marks, PieceOutput
from .pieces import MARKERS, Cut, document_cut
from .progress import Progress
from .reorder import DocumentWriter
from .workers import DaskWorkers, LocalWorkers, PieceResult, Pieces, Workers

# Shares of the ids and of the bytes past which a run warns.
UNKNOWN_WARNING = 0.01
REPLACED_WARNING = 0.001


@dataclass(frozen=True)
class EncodeOptions:
    """What decides the output's bytes; recorded in the manifest and
    compared on --resume."""

    piece_bytes: int
    shard_tokens: int
    encoding: str = DEFAULT_ENCODING
    layout: str = "tavrel"
    read: ReadOptions = ReadOptions()
    eos: str | None = None
    bos: str | None = None
    chat_markers: bool = False
    order: OrderOptions = OrderOptions()

    def as_json(self) -> dict[str, object]:
        return {
            "encoding": self.encoding,
            "piece_bytes": self.piece_bytes,
            "shard_tokens": self.shard_tokens,
            "format": self.layout,
            # A long document is cut only where its ids cannot change.
            "document_cuts": "safe",
            **self.read.as_json(),
            "eos": self.eos,
            "bos": self.bos,
            "chat_markers": self.chat_markers,
            **self.order.as_json(),
        }


@dataclass
class Piece:
    index: int
    segments: list[Segment | WholeFile] = field(default_factory=list)
    inputs: list[int] = field(default_factory=list)  # the input of each document end
    wholes: list[int] = field(default_factory=list)  # the input of each WholeFile
    size: int = 0
    sent: int = 0  # of `size`, the bytes of segments (a WholeFile goes as its path)
    skipped: int = 0  # bad records skipped while reading it


def plan_pieces(
    inputs: Iterable[Input], options: EncodeOptions, cut: Cut | None, tally: Tally | None = None
) -> Iterator[Piece]:
    """The pieces of the inputs in order. A piece ends before the segment
    that would take it past `piece_bytes`; a document longer than that is
    cut where `cut` says (document_cut), and a segment is longer than a
    piece where it finds no cut near enough. `tally` keeps the first bad
    record skipped (each piece counts its own)."""
    tally = Tally() if tally is None else tally
    piece = Piece(0)
    for number, source in enumerate(inputs):
        whole = whole_file(source, options.read, options.piece_bytes)
        segments: Iterable[Segment | WholeFile] = (
            (whole,)
            if whole
            else read_segments(source, options.read, options.piece_bytes, tally, cut)
        )
        for segment in segments:
            size = segment.size if isinstance(segment, WholeFile) else len(segment.data)
            if piece.segments and piece.size + size > options.piece_bytes:
                piece.skipped, tally.skipped = tally.skipped, 0
                yield piece
                piece = Piece(piece.index + 1)
            piece.segments.append(segment)
            piece.size += size
            if isinstance(segment, WholeFile):
                piece.wholes.append(number)
                piece.inputs.append(number)
            else:
                piece.sent += size
                if segment.last:
                    piece.inputs.append(number)
    piece.skipped = tally.skipped
    if piece.segments or piece.skipped:
        yield piece


# --- the output folder ------------------------------------------------------


def new_manifest(
    model: Model, inputs: Sequence[Input], options: EncodeOptions, marks: Marks
) -> Manifest:
    # The model datatrove's metadata files name: part of their bytes.
    named = {"tokenizer_name_or_path": str(model.path)} if options.layout == "datatrove" else {}
    return {
        "format": FORMAT,
        "version": VERSION,
        "dtype": "<u2",
        "model_sha256": model.sha256,
        "model": str(model.path),
        "vocab_size": model.vocab_size,
        "special_tokens": dict(model.special_tokens),
        "eos_id": marks.eos,
        "bos_id": marks.bos,
        # The markers written as special tokens follow from the model; kept
        # here too, so that a run whose markers were written otherwise is
        # not resumed.
        "options": {
            **options.as_json(),
            "marker_tokens": [m for m, _ in marks.markers],
            **named,
        },
        "inputs": [
            {
                "path": str(i.path),
                "size": i.size,
                "fingerprint": i.fingerprint,
                "kind": i.kind,
                "compression": i.compression,
                "tokens": None,
                "documents": 0,
            }
            for i in inputs
        ],
        "shards": [],
        "tokens": 0,
        "documents": 0,
        "complete": False,
        "next": {
            "piece": 0,
            "skip": 0,
            "text_bytes": 0,
            "replaced_bytes": 0,
            "unknown_clusters": 0,
            "skipped_records": 0,
            "markers_replaced": 0,
            "input_ends": {},
        },
    }


def _resume_refusal(old: Manifest, new: Manifest) -> str | None:
    """Why `old` cannot be resumed as `new`, or None."""
    if old.get("model_sha256") != new["model_sha256"]:
        return (
            f"it was encoded with another model (SHA-256 {str(old.get('model_sha256'))[:16]}…,"
            f" this one is {new['model_sha256'][:16]}…)"
        )
    if old.get("options") != new["options"]:
        return f"it was encoded with other options ({old.get('options')}, now {new['options']})"
    key = ("path", "size", "fingerprint")
    old_inputs = [tuple(i.get(k) for k in key) for i in old.get("inputs", [])]
    new_inputs = [tuple(i[k] for k in key) for i in new["inputs"]]
    for before, now in zip(old_inputs, new_inputs):
        # A fingerprint is None where a file was not read yet.
        if before[:2] != now[:2] or (None not in (before[2], now[2]) and before[2] != now[2]):
            what = "path" if before[0] != now[0] else "size" if before[1] != now[1] else "content"
            return f"its inputs differ: {before[0]} (its {what} is not the same)"
    if len(old_inputs) != len(new_inputs):
        return f"its inputs differ: it had {len(old_inputs)}, now {len(new_inputs)}"
    return None


def _take_fingerprints(old: Manifest, new: Manifest) -> None:
    """Takes now the fingerprint of each input of `new` that `old` has one
    of and `new` has not (left for the reading), to compare them."""
    for before, now in zip(old.get("inputs", []), new["inputs"]):
        if (
            isinstance(before, dict)
            and before.get("fingerprint") is not None
            and now["fingerprint"] is None
            and before.get("path") == now["path"]
        ):
            try:
                now["fingerprint"] = examine(now["path"]).fingerprint
            except OSError as error:
                raise CorpusError(f"cannot read {now['path']}: {error.strerror or error}") from None


def prepare_output(
    folder: Folder, fresh: Manifest, resume: bool, order: OrderOptions = OrderOptions()
) -> tuple[Manifest, Plan]:
    """Checks the output folder and returns the manifest to go on from
    (`fresh`, or with --resume the earlier run's state) and what to do to
    the folder first. Refuses a folder that holds anything but a run of this
    command or a file the run did not write (output_folder.py), and an
    earlier run without --resume or that differs from this one. Writes
    nothing."""
    names = folder.names() or []
    foreign = [n for n in names if not is_ours(n)]
    if foreign:
        raise CorpusError(
            f"{folder} holds other files than an output of tavrel-corpus encode "
            f"(such as {foreign[0]}): choose an empty or new folder"
        )
    old = read_manifest(folder) if MANIFEST in names else None
    layout = str(fresh["options"]["format"])

    def opening(state: Manifest | None) -> list[str]:
        return open_files(layout, order, state) if order.active else []

    if old is None:
        cleanup = plan(folder, names, None, layout, opening(None))
        if names and not resume:
            raise CorpusError(f"{folder} holds pieces of an unfinished run: add --resume")
        return fresh, cleanup
    cleanup = plan(
        folder,
        names,
        old,
        str(old.get("options", {}).get("format", layout)),
        opening(old.get("next")),
    )
    if not resume:
        state = "a finished run" if old.get("complete") else "an unfinished run"
        raise CorpusError(
            f"{folder} already holds {state}: add --resume to "
            f"{'check' if old.get('complete') else 'finish'} it, "
            "or choose another folder"
        )
    _take_fingerprints(old, fresh)
    refusal = _resume_refusal(old, fresh)
    if refusal:
        raise CorpusError(f"refusing to resume {folder}: {refusal}")
    if not cleanup.whole:
        return fresh, cleanup  # a shard was lost: start again
    if old.get("complete"):
        return old, cleanup
    resumed = dict(fresh)
    for k in ("shards", "tokens", "documents", "next"):
        resumed[k] = old[k]
    resumed["inputs"] = [
        {**before, "fingerprint": before.get("fingerprint") or now["fingerprint"]}
        for before, now in zip(old["inputs"], fresh["inputs"])
    ]
    return resumed, cleanup


# --- the run ------------------------------------------------------------------


class Writer:
    """Appends each piece's ids to the shards, in order, cutting shards as
    the layout says, and keeps the manifest's account of the run."""

    def __init__(self, folder: Folder, manifest: Manifest, options: EncodeOptions) -> None:
        self.folder, self.manifest = folder, manifest
        self.layout, self.cap = options.layout, options.shard_tokens
        # The tokenizer a datatrove shard's metadata names.
        self.model_name = str(manifest["options"].get("tokenizer_name_or_path", ""))
        self.shard: ShardFile | None = None
        state = manifest["next"]
        self.piece, self.done = state["piece"], state["skip"]  # ids of `piece` already written
        # The document ends of `piece` counted before a resume: those at or
        # below `done` (an end at a full shard's last offset is recorded in
        # it). None in a run that has written nothing yet.
        self.counted: int | None = self.done if manifest["shards"] else None
        self.input_ends: dict[str, list[int]] = state["input_ends"]  # input -> [end, documents]

    def _full(self) -> bool:
        return self.shard is not None and self.shard.full(self.cap)

    def _open(self) -> ShardFile:
        self.shard = ShardFile(
            self.folder, self.layout, len(self.manifest["shards"]), self.model_name
        )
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
            self.manifest["documents"] += 1
            self._input_ended(number, self.manifest["tokens"] + ended.tokens)
        self._write(ids[2 * self.done :])
        self._count(piece, output)

    def _fingerprints(self, piece: Piece, fingerprints: tuple[str, ...]) -> None:
        """Records the fingerprints of the files of `piece` that a worker
        read; refuses one that differs from the fingerprint already known."""
        inputs = self.manifest["inputs"]
        for number, fingerprint in zip(piece.wholes, fingerprints):
            entry = inputs[number]
            if entry["fingerprint"] is None:
                entry["fingerprint"] = fingerprint
            elif entry["fingerprint"] != fingerprint:
                raise CorpusError(
                    f"{entry['path']} changed while it was read: its content is not that "
                    "of the listing"
                )

    def _add_to(self, shard: ShardFile, piece: Piece, output: PieceOutput) -> None:
        """add(), when the rest of the piece fits in `shard` without filling
        it: one write, and the document ends from the piece's."""
        at = self.done
        shard.write(memoryview(output.ids)[2 * at :])
        base = shard.tokens - len(output.ids) // 2  # where the piece's ids begin in the shard
        offset = self.manifest["tokens"] + base  # and in all the shards
        documents = 0
        counted = self._counted()
        for end, number in zip(output.ends, piece.inputs):
            if end <= counted:
                continue  # written and counted before a resume
            shard.ends.append(base + end)
            self._input_ended(number, offset + end)
            documents += 1
        self.manifest["documents"] += documents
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
        state = self.manifest["next"]
        state["text_bytes"] += piece.size
        state["replaced_bytes"] += output.replaced
        state["unknown_clusters"] += output.unknown
        state["skipped_records"] += piece.skipped
        state["markers_replaced"] = state.get("markers_replaced", 0) + output.markers_replaced
        self.piece, self.done, self.counted = self.piece + 1, 0, None

    def skip_empty(self, piece: Piece) -> None:
        """Counts a piece without segments (only skipped records)."""
        self.manifest["next"]["skipped_records"] += piece.skipped
        self.piece, self.counted = self.piece + 1, None

    def _complete(self) -> None:
        """Completes the shard being written: listed in the manifest, with
        its files' fingerprints, before they take their names."""
        shard = self.shard
        assert shard is not None
        shard.complete()
        self.shard = None
        self.manifest["shards"].append(
            {
                "files": shard.names,
                "tokens": shard.tokens,
                "documents": len(shard.ends),
                "size": shard.size_on_disk(),
                "fingerprints": shard.fingerprints(),
            }
        )
        self.manifest["tokens"] += shard.tokens
        # Where the next shard begins: the piece being written, of which
        # `done` ids are in the shards; the sums count the pieces before it.
        state = self.manifest["next"]
        state["piece"], state["skip"] = self.piece, self.done
        state["input_ends"] = {k: list(v) for k, v in self.input_ends.items()}
        write_manifest(self.folder, self.manifest)  # flushes the folder too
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


def _finish(manifest: Manifest, writer: Writer | DocumentWriter) -> None:
    """Sets each input's token range and documents, the totals, and marks
    the run complete."""
    state = manifest.pop("next")
    start = 0
    for number, entry in enumerate(manifest["inputs"]):
        end, documents = writer.input_ends.get(str(number), [start, 0])
        entry["tokens"], entry["documents"] = [start, end], documents
        start = end
    tokens = manifest["tokens"]
    manifest.update(
        {
            "text_bytes": state["text_bytes"],
            "replaced_bytes": state["replaced_bytes"],
            "unknown_clusters": state["unknown_clusters"],
            "unknown_share": state["unknown_clusters"] / max(tokens, 1),
            "skipped_records": state["skipped_records"],
            "markers_replaced": state.get("markers_replaced", 0),
            "complete": True,
        }
    )


class Feed:
    """The tasks of `pieces` on `workers`, at most `window` in flight, their
    results taken back in order."""

    def __init__(self, workers: Workers, pieces: Iterable[Piece]) -> None:
        self.workers = workers
        self.pending: deque[tuple[list[Piece], PieceResult]] = deque()
        self.jobs = self._tasks(iter(pieces))

    def _tasks(self, pieces: Iterator[Piece]) -> Iterator[list[Piece]]:
        """Runs of pieces that send at most `task_bytes` (or one piece) and
        hold at most `task_pieces`."""
        workers = self.workers
        run: list[Piece] = []
        size = 0
        for piece in pieces:
            weight = piece.sent if workers.reads_files else piece.size
            if run and (size + weight > workers.task_bytes or len(run) == workers.task_pieces):
                yield run
                run, size = [], 0
            run.append(piece)
            size += weight
        if run:
            yield run

    def fill(self) -> None:
        """Submits tasks until the window is full or the pieces run out."""
        while len(self.pending) < self.workers.window:
            job = next(self.jobs, None)
            if job is None:
                return
            segments: Pieces = [p.segments for p in job]
            self.pending.append((job, self.workers.submit(segments)))

    def results(self) -> Iterator[tuple[Piece, PieceOutput]]:
        """Each piece with its output, in order, keeping the workers busy."""
        self.fill()
        while self.pending:
            job, result = self.pending.popleft()
            outputs = result.result()
            self.fill()  # keep the workers busy while this process writes
            yield from zip(job, outputs)


def run_pieces(feed: Feed, writer: Writer | DocumentWriter, progress: Progress) -> None:
    """Writes the results of `feed` in order."""
    try:
        for piece, output in feed.results():
            if piece.segments:
                writer.add(piece, output)
            else:
                writer.skip_empty(piece)
            progress.advance(piece.size, len(output.ids) // 2)
        writer.finish()
    except BaseException:
        writer.abandon()
        raise


class Listing:
    """The inputs as a listing finds them: iterating gives them all in
    order, listing more as it is asked; finish() lists the rest."""

    def __init__(self, stream: Iterator[Input]) -> None:
        self.stream = stream
        self.found: list[Input] = []

    def __iter__(self) -> Iterator[Input]:
        at = 0
        while True:
            if at == len(self.found):
                found = next(self.stream, None)
                if found is None:
                    return
                self.found.append(found)
            yield self.found[at]
            at += 1

    def finish(self) -> list[Input]:
        self.found.extend(self.stream)
        return self.found


def resolve_marks(model: Model, options: EncodeOptions) -> Marks:
    """The ids of --eos, --bos and the kept chat markers, from the model's
    special tokens; refuses names the model does not have."""
    special = dict(model.special_tokens)

    def need(text: str, option: str) -> int:
        if text not in special:
            have = ", ".join(special) or "none"
            raise CorpusError(
                f"{option} {text!r}: {model.path} has no such special token "
                f"(it has: {have}); add it with tavrel-corpus tokens MODEL --special TEXT --out NEW_MODEL",
                2,
            )
        return special[text]

    eos = need(options.eos, "--eos") if options.eos is not None else None
    bos = need(options.bos, "--bos") if options.bos is not None else None
    # The markers the model has special tokens for are always written as
    # them; --chat-markers insists that it has both.
    if options.chat_markers:
        for m in MARKERS:
            need(m, "--chat-markers")
    markers = tuple((m, special[m]) for m in MARKERS if m in special)
    return Marks(bos, eos, markers, model.unknown_for(options.encoding))


def _check(options: EncodeOptions, notes: Warnings) -> None:
    options.order.check()
    if options.layout == "datatrove" and options.order.active:
        # Its files are those of the step's unshuffled output, read back by
        # datatrove's merger, which shuffles and splits on its own.
        raise CorpusError(
            "--format datatrove writes the files of datatrove's step in input order: "
            "leave out --shuffle, --val-fraction, --val-documents and --name, and shuffle "
            "with datatrove's DocumentTokenizerMerger(shuffle=True)",
            2,
        )
    if options.layout == "llmc" and options.shard_tokens > LLMC_MAX_TOKENS:
        raise CorpusError(
            f"--format llmc holds at most {LLMC_MAX_TOKENS:,} ids a shard: lower --shard-tokens", 2
        )
    if options.layout == "llmc" and options.eos is None and options.bos is None:
        notes.add(
            "--format llmc without --eos (or --bos): nothing tells the documents apart, "
            "where llm.c-style loaders expect an end-of-text id between them"
        )


def warn(manifest: Manifest, marks: Marks, notes: Warnings, lossy: bool, tally: Tally) -> None:
    """Adds the warnings that the counts of a finished run call for;
    `lossy`: unknown clusters became "oov" (no byte fallback)."""
    tokens, text = max(manifest["tokens"], 1), max(manifest["text_bytes"], 1)
    unknown, replaced = manifest["unknown_clusters"], manifest["replaced_bytes"]
    if unknown / tokens > UNKNOWN_WARNING:
        lost = ', which became "oov" and decode to nothing' if lossy else ""
        notes.add(
            f"{unknown:,} clusters the model does not know{lost} "
            f"({unknown / tokens:.1%} of the ids): is the model trained for this text?"
        )
    if manifest["skipped_records"]:
        notes.add(skipped_records_warning(manifest["skipped_records"], tally.first))
    if replaced / text > REPLACED_WARNING:
        notes.add(
            f"{replaced:,} bytes were not UTF-8 and became U+FFFD "
            f"({replaced / text:.2%} of the bytes): is the input text?"
        )
    if manifest["markers_replaced"]:
        missing = [m for m in MARKERS if m not in dict(marks.markers)]
        options = " ".join(f"--special '{m}'" for m in missing)
        notes.add(
            f"{manifest['markers_replaced']:,} chat markers ({', '.join(missing)}) became "
            '"^", as training reads them, since the model has no special token for them: '
            f"to keep them, train with {options}, or add them with tavrel-corpus tokens "
            f"MODEL {options} --out NEW_MODEL"
        )


P = ParamSpec("P")


def _collector_paused(run: Callable[P, None]) -> Callable[P, None]:
    """`run` with Python's cycle collector off while it runs. A run keeps
    an object or more for each input and piece to its end (the listing, the
    manifest): the collector's passes over them cost a hundred thousand
    small files as much as their listing, and find no garbage in cycles
    but the few hundred objects of starting the workers."""

    @functools.wraps(run)
    def paused(*args: P.args, **kwargs: P.kwargs) -> None:
        enabled = gc.isenabled()
        gc.disable()
        try:
            run(*args, **kwargs)
        finally:
            if enabled:
                gc.enable()

    return paused


@holds_output("out")
@_collector_paused
def encode(
    model_path: Path,
    arguments: Sequence[Path | str],
    out: Path | str,
    *,
    workers: int,
    scheduler: str | None,
    resume: bool,
    options: EncodeOptions,
) -> None:
    notes = Warnings()
    _check(options, notes)
    folder = Folder(out)
    model = read_model(model_path)
    marks = resolve_marks(model, options)
    # Local workers start first: they build their encoders while this
    # process lists the inputs, then take the files' fingerprints.
    local = (
        None
        if scheduler
        else LocalWorkers(
            workers, options.piece_bytes, options.encoding, model.sha256, model.data, marks
        )
    )
    pool: Workers | None = local
    try:
        remote = any(is_url(local_path(a)) for a in arguments)
        # The local workers take the fingerprint of each file they read
        # whole as they read it, the listing only looks such files up.
        whole = int(options.piece_bytes) if local and options.read.split == "file" else -1
        skipped: list[Skipped] = []
        listing = Listing(
            iter_inputs(
                arguments,
                exclude=[str(folder)],
                # A worker process may not reach a store (memory:// is
                # this process's own): objects are examined here.
                examiner=local.examine if local and not remote else None,
                unread_text=whole,
                skipped=skipped,
            )
        )
        # Into a new or empty folder, local workers encode the first pieces
        # while this process goes on listing: with many files the listing
        # takes seconds. Their results wait in memory (the window bounds
        # them) until the listing is done and found sound, so a late error
        # still leaves nothing written.
        # The cut finder knows one rule for both markers: ids of the model
        # (edges) or "^". A model with only one of them keeps its long
        # documents whole.
        kept = len(marks.markers)
        cut = None if kept == 1 else document_cut(model.data, options.encoding, kept == 2)
        tally = Tally()
        early = (
            Feed(local, plan_pieces(listing, options, cut, tally))
            if local and folder.is_empty()
            else None
        )
        start = time.monotonic()
        if early is not None:
            early.fill()
        inputs = listing.finish()
        fresh = new_manifest(model, inputs, options, marks)
        skipped.sort()  # found in the order their files were examined
        if skipped:
            notes.add(skipped_warning(skipped, f"all listed in {MANIFEST}, skipped_files"))
        fresh["skipped_files"] = [s._asdict() for s in skipped]
        fresh["warnings"] = notes.texts
        order = options.order
        splitter = None
        if order.split:
            threshold = None
            if order.val_documents is not None:
                threshold, documents = val_threshold(
                    inputs, options.read, options.piece_bytes, Splitter(order), order.val_documents
                )
                fresh["val_threshold"] = threshold
                if documents <= order.val_documents:
                    notes.add(
                        f"--val-documents {order.val_documents:,}: the inputs hold "
                        f"{documents:,} documents, all of them in val"
                    )
                    fresh["warnings"] = notes.texts
            splitter = Splitter(order, threshold)
        manifest, cleanup = prepare_output(folder, fresh, resume, order)
        if early is not None and manifest is not fresh:
            raise CorpusError(f"{folder} changed while the inputs were listed: run again")
        if manifest.get("complete"):
            if cleanup.remove or cleanup.publish:  # temporaries of this run only
                cleanup.carry_out(folder)
            print(
                f"{folder} is complete: {manifest['tokens']:,} tokens in "
                f"{len(manifest['shards'])} shards",
                flush=True,
            )
            return
        notes.print_new()
        kept = manifest["next"]["piece"]
        kept_bytes = manifest["next"]["text_bytes"]
        plain = all(i.kind in ("text", "jsonl") and not i.compression for i in inputs)
        total = sum(i.size for i in inputs) if plain else None
        if pool is None:
            assert scheduler is not None
            pool = DaskWorkers(scheduler, options.encoding, model.sha256, model.data, marks)
        if early is None:
            start = time.monotonic()
        folder.check_writable()
        folder.make()
        cleanup.carry_out(folder)
        if folder.exists(MANIFEST):
            # What it lists may be gone (a shard lost): it must say where
            # this run begins. A new folder gets its manifest with the first
            # shard (a run stopped before has nothing to keep).
            write_manifest(folder, manifest)
        writer: Writer | DocumentWriter = (
            DocumentWriter(folder, manifest, options.layout, options.shard_tokens, order, splitter)
            if order.active
            else Writer(folder, manifest, options)
        )
        feed = early or Feed(
            pool, (p for p in plan_pieces(inputs, options, cut, tally) if p.index >= kept)
        )
        with Progress("encoding", total, kept_bytes) as progress:
            run_pieces(feed, writer, progress)
    finally:
        if pool is not None:
            pool.close()
    skipped_records = manifest["next"]["skipped_records"]
    if skipped_records and not manifest["documents"]:
        # Nothing was written: no document means no shard (and the folder,
        # if this run made it, goes with the lock).
        hint = skipped_records_hint(skipped_records, tally.first, options.read.text_field)
        raise CorpusError(f"every record of the inputs was bad: nothing was encoded; {hint}")
    _finish(manifest, writer)
    if isinstance(writer, DocumentWriter):
        # Documents leave input order: each shard's .docs file maps them.
        for entry in manifest["inputs"]:
            entry["tokens"] = None
        if order.split:
            manifest["splits"] = writer.split_counts()
            for split, counts in manifest["splits"].items():
                if not counts["documents"]:
                    notes.add(f"no document went to the {split} split")
    lossy = options.encoding == "exact" or not model.byte_fallback
    warn(manifest, marks, notes, lossy, tally)
    write_manifest(folder, manifest)
    folder.sync()
    seconds = time.monotonic() - start
    done = manifest["text_bytes"] - kept_bytes
    tokens = manifest["tokens"]
    kept_note = f" ({kept_bytes:,} bytes kept from the earlier run)" if kept_bytes else ""
    if manifest["markers_replaced"]:
        kept_note += f'; {manifest["markers_replaced"]:,} chat markers became "^"'
    for split, counts in manifest.get("splits", {}).items():
        kept_note += (
            f"; {split}: {counts['documents']:,} documents, {counts['tokens']:,} tokens "
            f"in {counts['shards']} shards"
        )
    if manifest["unknown_clusters"] and lossy:
        kept_note += f'; {manifest["unknown_clusters"]:,} unknown clusters became "oov"'
    if skipped_records:
        kept_note += f"; {skipped_records:,} bad records skipped"
    count = len(manifest["shards"])
    print(
        f"encoded {manifest['documents']:,} documents ({manifest['text_bytes']:,} bytes) into "
        f"{tokens:,} tokens in {count} shard{'s' * (count != 1)} in {seconds:.1f} s: "
        f"{done / max(seconds, 1e-9) / 1e6:.2f} MB/s, "
        f"{tokens / max(manifest['text_bytes'], 1):.4f} tokens per byte{kept_note}",
        flush=True,
    )
    notes.print_new()
