"""`tavrel-corpus encode`: a corpus into shards of token ids, as a short
driver over the pipeline's steps:

    list the inputs (io/inputs.py, plan.Listing)
      -> plan pieces (plan.py)
      -> encode them on the workers (feed.py, workers.py, piece_codec.py)
      -> write them in order (writer.py; reorder.py for --shuffle, a split
         or --name) into shards (io/shards.py)
      -> say what was done (report.py)

and, before anything is written, the output folder's check and what
--resume keeps of an earlier run (resume.py).

Into a new or empty folder, the local workers take the first window of tasks
while this process is still listing the inputs; nothing is written before the
listing is complete and sound.
"""

from __future__ import annotations

import functools
import gc
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import ParamSpec

from ..errors import CorpusError
from ..io.cuts import Cut
from ..io.documents import Tally
from ..io.folder_lock import holds_output
from ..io.inputs import Input, iter_inputs
from ..io.kinds import Skipped
from ..io.manifest import MANIFEST, Manifest, write_manifest
from ..io.output_folder import Plan
from ..io.storage import Folder, is_url, warm_up
from ..io.storage import local as local_path
from ..tokenizer.model import Model, read_model
from .feed import Feed, run_pieces
from .notices import Warnings, memory_warning, say, skipped_records_hint, skipped_warning
from .options import EncodeOptions, check_options, resolve_marks
from .order_options import Splitter, val_threshold
from .piece_codec import Marks
from .plan import Listing, document_cut, plan_pieces
from .progress import Progress
from .reorder import DocumentWriter
from .report import summary, warn
from .resume import new_manifest, prepare_output
from .resume_point import check_written, resume_point
from .workers import DaskWorkers, LocalWorkers, Workers
from .writer import Writer, finish_manifest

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
    check_options(options, notes)
    if fleeting := memory_warning(str(out)):
        notes.add(fleeting)
    warm_up([out, *arguments])
    model = read_model(model_path)
    marks = resolve_marks(model, options)
    # Local workers start first: they build their encoders while this
    # process reaches the output folder (for a URL, its store's client is
    # made on a thread meanwhile) and lists the inputs, then take the
    # files' fingerprints.
    local = (
        None
        if scheduler
        else LocalWorkers(
            workers, options.piece_bytes, options.encoding, model.sha256, model.data, marks
        )
    )
    pool: Workers | None = local
    try:
        folder = Folder(out)
        listing, skipped = _listing(arguments, folder, local, options)
        cut = _document_cut(model, marks, options)
        tally = Tally()
        # Into a new or empty folder, local workers encode the first pieces
        # while this process goes on listing: with many files the listing
        # takes seconds. Their results wait in memory (the window bounds
        # them) until the listing is done and found sound, so a late error
        # still leaves nothing written.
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
        splitter = _listed(fresh, inputs, skipped, options, notes)
        manifest, cleanup = prepare_output(folder, fresh, resume, options.order)
        removals = _say_removals(folder, cleanup, notes)
        if early is not None and manifest is not fresh:
            raise CorpusError(f"{folder} changed while the inputs were listed: run again")
        if manifest.complete:
            _complete_already(folder, manifest, cleanup)
            for text in removals:  # the run's other warnings are its manifest's
                say(text)
            return
        notes.print_new()
        kept_bytes = manifest.state.text_bytes
        if pool is None:
            assert scheduler is not None
            pool = DaskWorkers(scheduler, options.encoding, model.sha256, model.data, marks)
        if early is None:
            start = time.monotonic()
        # Checked against the pieces before it, before the folder is touched.
        where, encoders = folder.location(MANIFEST), pool
        pieces = (
            resume_point(
                plan_pieces(inputs, options, cut, tally),
                manifest.state,
                options.order,
                where,
                lambda last: check_written(folder, manifest, last, encoders, where),
            )
            if early is None
            else iter(())
        )
        writer = _open_output(folder, manifest, cleanup, options, splitter)
        feed = early or Feed(pool, pieces)
        with Progress("encoding", _plain_size(inputs), kept_bytes) as progress:
            run_pieces(feed, writer, progress)
    finally:
        if pool is not None:
            pool.close()
    _finish(folder, manifest, writer, options, model, marks, notes, tally)
    seconds = time.monotonic() - start
    print(summary(manifest, kept_bytes, seconds, _lossy(options, model)), flush=True)
    notes.print_new()


def _listing(
    arguments: Sequence[Path | str],
    folder: Folder,
    local: LocalWorkers | None,
    options: EncodeOptions,
) -> tuple[Listing, list[Skipped]]:
    """The listing of the inputs, not yet run, and the list it fills with
    the files it skips."""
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
    return listing, skipped


def _document_cut(model: Model, marks: Marks, options: EncodeOptions) -> Cut | None:
    """Where a long document may be cut. The cut finder knows one rule for
    both markers: ids of the model (edges) or "^". A model with only one of
    them keeps its long documents whole."""
    kept = len(marks.markers)
    return None if kept == 1 else document_cut(model.data, options.encoding, kept == 2)


def _listed(
    fresh: Manifest,
    inputs: list[Input],
    skipped: list[Skipped],
    options: EncodeOptions,
    notes: Warnings,
) -> Splitter | None:
    """Records in `fresh` what the complete listing found (the files it
    skipped, the warnings so far, the val threshold of --val-documents), and
    returns the splitter of a val split."""
    skipped.sort()  # found in the order their files were examined
    if skipped:
        notes.add(skipped_warning(skipped, f"all listed in {MANIFEST}, skipped_files"))
    fresh.skipped_files = [s._asdict() for s in skipped]
    fresh.warnings = notes.texts  # and the warnings to come
    order = options.order
    if not order.split:
        return None
    threshold, every = None, False
    if order.val_documents is not None:
        threshold, documents = val_threshold(
            inputs, options.read, options.piece_bytes, Splitter(order), order.val_documents
        )
        fresh.val_threshold = threshold
        every = documents <= order.val_documents
        if every:
            notes.add(
                f"--val-documents {order.val_documents:,}: the inputs hold "
                f"{documents:,} documents, all of them in val"
            )
    return Splitter(order, threshold, every)


def _say_removals(folder: Folder, cleanup: Plan, notes: Warnings) -> list[str]:
    """Warns of what the run removes beyond its own temporary files;
    returns the warnings."""
    said = len(notes.texts)
    if cleanup.unlisted:
        notes.add(
            f"removed {', '.join(folder.location(n) for n in cleanup.unlisted)}: named as "
            f"the shard after the last one {MANIFEST} lists, as a run stopped while "
            "writing it leaves them"
        )
    if not cleanup.whole:
        notes.add(
            f"a shard {MANIFEST} lists is gone from {folder}: the run starts again, "
            "removing the shards it had written"
        )
    return notes.texts[said:]


def _complete_already(folder: Folder, manifest: Manifest, cleanup: Plan) -> None:
    """--resume of a finished run: removes this run's temporaries only."""
    if cleanup.remove or cleanup.publish:
        cleanup.carry_out(folder)
    print(
        f"{folder} is complete: {manifest.tokens:,} tokens in {len(manifest.shards)} "
        f"shard{'s' * (len(manifest.shards) != 1)}",
        flush=True,
    )


def _plain_size(inputs: list[Input]) -> int | None:
    """The bytes of text the inputs hold, where their sizes say it (no
    compression, no columns): the progress bar's total."""
    plain = all(i.kind in ("text", "jsonl") and not i.compression for i in inputs)
    return sum(i.size for i in inputs) if plain else None


def _open_output(
    folder: Folder,
    manifest: Manifest,
    cleanup: Plan,
    options: EncodeOptions,
    splitter: Splitter | None,
) -> Writer | DocumentWriter:
    """Makes the folder ready (output_folder.py's plan carried out) and
    returns the writer of the run."""
    folder.check_writable()
    folder.make()
    cleanup.carry_out(folder)
    if folder.exists(MANIFEST):
        # What it lists may be gone (a shard lost): it must say where
        # this run begins. A new folder gets its manifest with the first
        # shard (a run stopped before has nothing to keep).
        write_manifest(folder, manifest)
    order = options.order
    if order.active:
        return DocumentWriter(
            folder, manifest, options.layout, options.shard_tokens, order, splitter
        )
    return Writer(folder, manifest, options)


def _lossy(options: EncodeOptions, model: Model) -> bool:
    """Whether unknown clusters became "oov" (no byte fallback)."""
    return options.encoding == "exact" or not model.byte_fallback


def _finish(
    folder: Folder,
    manifest: Manifest,
    writer: Writer | DocumentWriter,
    options: EncodeOptions,
    model: Model,
    marks: Marks,
    notes: Warnings,
    tally: Tally,
) -> None:
    """Completes the manifest of a run whose pieces are all written, with
    its warnings, and writes it."""
    skipped_records = manifest.state.skipped_records
    if skipped_records and not manifest.documents:
        # Nothing was written: no document means no shard (and the folder,
        # if this run made it, goes with the lock).
        hint = skipped_records_hint(skipped_records, tally.first, options.read.text_field)
        raise CorpusError(f"every record of the inputs was bad: nothing was encoded; {hint}")
    finish_manifest(manifest, writer)
    if isinstance(writer, DocumentWriter):
        # Documents leave input order: each shard's .docs file maps them.
        for entry in manifest.inputs:
            entry.tokens = None
        if options.order.split:
            manifest.splits = writer.split_counts()
            for split, counts in manifest.splits.items():
                if not counts["documents"]:
                    notes.add(f"no document went to the {split} split")
    warn(manifest, marks, notes, _lossy(options, model), tally)
    write_manifest(folder, manifest)
    folder.sync()
