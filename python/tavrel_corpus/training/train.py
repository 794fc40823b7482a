"""`tavrel-corpus train`: a model learned from the inputs, in a folder.

Training (`_codec.train`, which prints what `Data.train` prints) holds the
interpreter lock for the whole call, writes "tokenizer" into the current
directory and prints its progress on descriptor 1, so it runs in a child
process inside the output folder with descriptor 1 on "train.log"; it also
gives each step as data, which the child appends to a progress file in the
work folder. This process follows that file to draw the progress bar and,
at the end, to sum each chunk up.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from .. import _codec
from ..errors import CorpusError, check_writable
from ..io.documents import ReadOptions
from ..io.folder_lock import holds_output
from ..io.inputs import Skipped, find_inputs
from ..io.own_outputs import JOINED, LOG, MODEL, RECORD, WORK
from ..io.storage import write_whole
from ..pipeline.notices import (
    Warnings,
    skipped_records_warning,
    skipped_warning,
)
from ..pipeline.progress import Progress
from ..tokenizer.model import EMPTY_MODEL, Model, read_model
from ..tokenizer.tokens import with_tokens
from . import train_notes
from ._train_child import FAILURE_PREFIX, FULL
from .chunks import Chunk, check_plot_support, plot, settle_vocabulary, summary
from .train_notes import ID_SPACE, Kinds
from .training_text import TrainingText, training_text

CHUNK_BYTES: int = _codec.CHUNK_BYTES  # what Data.train reads at a time
LEFTOVERS = {LOG, JOINED, WORK}
START = "start-model"  # in WORK: the start model with the added tokens
CUT = "cut-model"  # in WORK: the model cut to --vocab-size, before it is moved out
PROGRESS = "progress"  # in WORK: the training's steps, one JSON array a line


class ProgressReader:
    """Follows the training's steps as the child appends them (its
    progress file: [kind, [numbers]] a line, _train_child.py) and counts
    them per chunk."""

    def __init__(self, path: Path, total: int) -> None:
        self.path, self.total = path, total  # `total`: bytes of this round's file
        self.chunks: list[Chunk] = []
        self._offset = 0
        self._partial = b""
        self._current: Chunk | None = None
        self._before = 0  # bytes of the rounds before this one
        self._first = 0  # chunks before this round
        self.full = False  # the token id space ended the training

    def next_round(self, total: int) -> None:
        """Follows the steps of a training that goes on, on a file of
        `total` bytes, from where the last one ended."""
        self._before += self.total
        self._first = len(self.chunks)
        self.total = total

    def done_bytes(self) -> int:
        return self._before + min((len(self.chunks) - self._first) * CHUNK_BYTES, self.total)

    def read(self) -> None:
        try:
            with self.path.open("rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return
        self._offset += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            kind, numbers = json.loads(line)
            self._step(kind, numbers)

    def _chunk(self) -> Chunk:
        if self._current is None:
            start = (len(self.chunks) - self._first) * CHUNK_BYTES
            self._current = Chunk(min(CHUNK_BYTES, self.total - start))
        return self._current

    def _step(self, kind: str, numbers: list[int]) -> None:
        if kind == "hit":
            self._chunk().hits += 1
        elif kind == "miss":
            self._chunk().misses += 1
        elif kind == "known":
            self._chunk().known += 1
        elif kind == "converted":
            self._chunk()
        elif kind == "saved":
            self.chunks.append(self._chunk())
            self._current = None
        elif kind == FULL:
            self.full = True
        elif kind == "merge":
            chunk = self._chunk()
            token, count = numbers[0], numbers[3]
            chunk.learned += 1
            chunk.windows += count
            chunk.first_id = token if chunk.first_id is None else chunk.first_id
            chunk.last_id = token


def model_tokens(path: Path) -> int | None:
    """The number of tokens of a model file, from its header; None when
    there is no such file yet."""
    try:
        with path.open("rb") as f:
            head = f.read(_codec.TOKEN_COUNT_BYTES)
    except OSError:
        return None
    return _codec.model_tokens(head)


def _check_vocab_size(start: bytes, vocab_size: int, byte_fallback: bool) -> None:
    """Refuses a size that would lose the start model's "oov" entry,
    special tokens or byte tokens, before any training."""
    try:
        _codec.cut_model(start, vocab_size)
    except ValueError as error:
        hint = " (--no-byte-fallback leaves out the 256 byte tokens)" if byte_fallback else ""
        raise CorpusError(f"--vocab-size {vocab_size}: {error}{hint}", 2) from None


def _stop(child: subprocess.Popen[bytes]) -> None:
    child.kill()
    child.wait()


def _prepare_folder(folder: Path) -> None:
    """Refuses a folder in use; clears what an interrupted run left (its log,
    joined input and unfinished work) so that the same command runs again."""
    if folder.exists() and not folder.is_dir():
        raise CorpusError(f"{folder} exists and is not an empty folder: choose a new one")
    names = set(os.listdir(folder)) if folder.is_dir() else set()
    if names - LEFTOVERS:
        raise CorpusError(f"{folder} exists and is not an empty folder: choose a new one")
    check_writable(folder)
    if WORK in names:
        shutil.rmtree(folder / WORK)
    for name in names - {WORK}:
        (folder / name).unlink()


@dataclass
class _Start:
    """The model training starts from: the one given (or the empty model)
    with the special tokens and byte tokens added."""

    given: Model | None
    added: bytes | None  # the start model with the added tokens, if any
    markers: list[str]  # the chat markers it has as special tokens

    def place(self, work: Path) -> tuple[str, int]:
        """The start model's file for the child ("-": the empty model), the
        model with added tokens written into `work`, and its tokens."""
        start_tokens = max(model_tokens(self.given.path) or 0, 1) if self.given else 1  # "oov"
        start_file = str(self.given.path) if self.given else "-"
        if self.added is not None:
            (work / START).write_bytes(self.added)
            start_file = str(work / START)
            start_tokens = model_tokens(work / START) or start_tokens
        return start_file, start_tokens


def _start(
    path: Path | None, special: Sequence[str], byte_fallback: bool, vocab_size: int | None
) -> _Start:
    start = read_model(path, trained=False) if path else None
    # Special tokens and byte tokens go into the start model, before any
    # cluster of the inputs takes an id.
    added = (
        with_tokens(start.data if start else None, special, byte_fallback)
        if special or byte_fallback
        else None
    )
    data = added or (start.data if start else EMPTY_MODEL)
    if vocab_size is not None:
        _check_vocab_size(data, vocab_size, byte_fallback)
    # The markers the start model has as special tokens stay document
    # edges, as the encoders write them; training would make them "^".
    markers = [m for m in _codec.chat_markers if m in _codec.special_tokens(data)]
    return _Start(start, added, markers)


@dataclass
class _Run:
    """How the training child (or children, one a round) ended."""

    reader: ProgressReader
    stopped: bool  # by this process, once the saved model held vocab_size ids
    status: int | None  # of the last child
    errors: str  # its standard error
    seconds: float


def _run_rounds(folder: Path, start_file: str, text: TrainingText, vocab_size: int | None) -> _Run:
    """Trains on the text, then, where training has not reached
    `vocab_size` on the sample, goes on from its model on the reserve: a
    child process a round, in WORK, its lines in LOG and its steps in
    WORK/PROGRESS."""
    rounds = text.rounds()
    reader = ProgressReader(folder / WORK / PROGRESS, rounds[0][1])
    saved = folder / WORK / MODEL  # the model of the last complete chunk
    stopped = False
    began = time.monotonic()
    with (folder / LOG).open("wb") as log, Progress("training", text.size) as progress:
        for number, (text_file, size) in enumerate(rounds):
            if number:
                # Goes on from the model the sample gave, on the reserve.
                reader.next_round(size)
                start_file = str(saved)
            # The module writes its model into its current folder at the
            # end of each chunk: WORK, from where a complete model is
            # moved out, so an interrupted run leaves nothing named like
            # a model.
            child = subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "tavrel_corpus.training._train_child",
                    start_file,
                    str(text_file),
                    str(folder / WORK / PROGRESS),
                ],
                pass_fds=[f.fileno() for f in text.unnamed],
                cwd=folder / WORK,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.PIPE,
            )
            try:
                while child.poll() is None:
                    time.sleep(0.2)
                    reader.read()
                    progress.set_done(reader.done_bytes())
                    # Later chunks only add higher ids, so the ids below
                    # vocab_size of this model are final: the rest of the
                    # training would be cut away. The model file is
                    # replaced whole, so killing the child leaves a
                    # complete one.
                    if _reached(saved, vocab_size):
                        _stop(child)
                        stopped = True
            except BaseException:
                _stop(child)
                raise
            reader.read()
            progress.set_done(reader.done_bytes())
            assert child.stderr is not None
            errors = child.stderr.read().decode("utf-8", "replace")
            child.stderr.close()
            if stopped or child.returncode != 0:
                break
    return _Run(reader, stopped, child.returncode, errors, time.monotonic() - began)


def _reached(saved: Path, vocab_size: int | None) -> bool:
    return vocab_size is not None and (model_tokens(saved) or 0) >= vocab_size


def _keep_model(folder: Path, run: _Run, vocab_size: int | None, start_tokens: int) -> int | None:
    """Moves the model out of WORK (cut to `vocab_size`) where training
    ended well, prints the chunks' table, and refuses a run that failed,
    saying what it left; returns the tokens of the model training saved."""
    model, saved = folder / MODEL, folder / WORK / MODEL
    failure = next(
        (
            line[len(FAILURE_PREFIX) :]
            for line in run.errors.splitlines()
            if line.startswith(FAILURE_PREFIX)
        ),
        None,
    )
    trained_tokens = model_tokens(saved)
    # A model that reached vocab_size holds the first vocab_size ids in
    # full, however the child ended.
    complete = run.status == 0 or _reached(saved, vocab_size)
    if complete or run.reader.full:
        if vocab_size is not None and (trained_tokens or 0) > vocab_size:
            # Cut and written inside WORK, then moved out whole: nothing
            # named like a model, nor a temporary file, is left in the
            # folder if this is interrupted.
            write_whole(folder / WORK / CUT, _codec.cut_model(saved.read_bytes(), vocab_size))
            os.replace(folder / WORK / CUT, model)
        elif saved.exists():
            os.replace(saved, model)
        shutil.rmtree(folder / WORK)
    chunks = run.reader.chunks
    settle_vocabulary(chunks, start_tokens, trained_tokens)
    if chunks:
        print(summary(chunks))
    if complete:
        return trained_tokens
    kept = (
        f"{model} holds the model of the {len(chunks)} complete chunk{'s' * (len(chunks) != 1)}"
        if model.exists()
        else "no chunk was completed, so no model was written"
    )
    if run.reader.full:
        raise CorpusError(
            f"the token id space is full ({ID_SPACE:,} ids): training stopped "
            f"in chunk {len(chunks)}; {kept}"
        )
    if failure is not None:
        raise CorpusError(f"training failed: {failure}; no model was written")
    raise CorpusError(f"training failed (status {run.status}):\n{run.errors.strip()}")


@holds_output("folder")
def train(
    arguments: Sequence[Path | str],
    folder: Path,
    start_model: Path | None,
    plot_file: Path | None,
    read: ReadOptions = ReadOptions(),
    sample_bytes: int | None = None,
    seed: int = 0,
    special: Sequence[str] = (),
    byte_fallback: bool = True,
    vocab_size: int | None = None,
) -> None:
    """Trains on the inputs in `folder`. With `vocab_size`, the model keeps
    only its ids below it: the ids are given in training order, so these
    are the model training had made once it held that many, and training
    stops as soon as the model it saved after a chunk holds as many (a
    size of 65,536 or more changes nothing); the training text then comes
    spread over the corpus (training_text.py), and a size the text cannot
    reach is said in the summary and in DIR/train.json."""
    folder = Path(os.path.abspath(folder))
    asked = vocab_size
    if vocab_size is not None and vocab_size >= ID_SPACE:
        vocab_size = None
    if plot_file is not None:
        plot_file = Path(os.path.abspath(plot_file))
        check_plot_support()
    skipped: list[Skipped] = []
    inputs = find_inputs(arguments, exclude=[folder], skipped=skipped)
    notes = Warnings()
    if skipped:
        notes.add(skipped_warning(sorted(skipped), "name a file to read it whatever its name"))
    notes.print_new()
    if sum(i.size for i in inputs) == 0:
        raise CorpusError("the inputs are empty: nothing to train on")
    start = _start(start_model, special, byte_fallback, vocab_size)
    _prepare_folder(folder)
    (folder / WORK).mkdir(parents=True)
    start_file, start_tokens = start.place(folder / WORK)
    text = training_text(
        inputs, read, folder / WORK, sample_bytes, seed, vocab_size is not None, start.markers
    )
    if text.written.skipped_records:
        notes.add(skipped_records_warning(text.written.skipped_records, text.written.first_skipped))
        notes.print_new()
    try:
        run = _run_rounds(folder, start_file, text, vocab_size)
    finally:
        text.close()
    trained_tokens = _keep_model(folder, run, vocab_size, start_tokens)
    if plot_file is not None:
        plot(run.reader.chunks, plot_file)
    _report(folder, run, text, trained_tokens, plot_file, asked, sample_bytes, seed, notes, skipped)


def _report(
    folder: Path,
    run: _Run,
    text: TrainingText,
    trained_tokens: int | None,
    plot_file: Path | None,
    asked: int | None,
    sample_bytes: int | None,
    seed: int,
    notes: Warnings,
    skipped: list[Skipped],
) -> None:
    """Prints what a finished run did, with its notes, and writes them into
    DIR/train.json."""
    model, total, written = folder / MODEL, text.size, text.written
    done, chunks = run.reader.done_bytes(), len(run.reader.chunks)
    tokens = model_tokens(model)
    trained = (
        f"stopped training after {chunks} chunk{'s' * (chunks != 1)} ({done:,} of "
        f"{total:,} bytes) in {run.seconds:.1f} s, once the model held {trained_tokens:,} tokens"
        if run.stopped and done < total
        else f"trained on {total:,} bytes in {chunks} chunk{'s' * (chunks != 1)} in {run.seconds:.1f} s"
    )
    kept = f"its first {tokens:,} ids" if tokens != trained_tokens else f"{tokens:,} tokens"
    encoder = _codec.Encoder(model.read_bytes())
    other = 1 + len(encoder.special_tokens) + (256 if encoder.byte_fallback else 0)  # "oov"
    kinds = Kinds(tokens or 0, encoder.merges, other)
    said = train_notes.notes(asked, kinds, written, min(done, total), sample_bytes)
    if warning := train_notes.clusters_note(asked, kinds):
        notes.add(warning)
        notes.print_new()
    print(
        f"{trained}: {model} holds {kept}; the module's lines are in {folder / LOG}"
        + (f"; plot in {plot_file}" if plot_file else "")
        + (f"; {written.skipped_records:,} bad records skipped" if written.skipped_records else "")
        + "".join(f"\n{note}" for note in said)
    )
    record = {
        "model": MODEL,
        "tokens": tokens,
        "clusters": kinds.clusters,
        "merges": kinds.merges,
        "vocab_size": asked,
        "vocab_size_reached": asked is None or (tokens or 0) >= asked,
        "text_bytes": total,
        "trained_bytes": min(done, total),
        "sample_bytes": sample_bytes,
        "sample": written.sample,
        "seed": seed,
        "whole_corpus": written.whole,
        "chat_markers_cut": written.markers_cut,
        "skipped_records": written.skipped_records,
        "byte_fallback": bool(encoder.byte_fallback),
        "notes": said,
        "warnings": notes.texts,
        "skipped_files": [{"path": s.path, "reason": s.reason} for s in sorted(skipped)],
    }
    write_whole(folder / RECORD, json.dumps(record, indent=2).encode() + b"\n")
