"""`tavrel-corpus encode`: a corpus into shards of little-endian uint16 ids.

The inputs are cut into pieces (see pieces.py) and consecutive pieces of one
input are grouped into shards of about `shard_bytes` input bytes; both
groupings follow from the bytes and the options alone. Workers encode the
pieces in any order; this process takes the results back in input order,
appends them to the shard being written (under a temporary name, renamed
once complete and flushed) and then replaces the manifest, which lists the
complete shards. A run that stops, however it stops, leaves complete shards
listed in the manifest; --resume keeps them and redoes the rest, so the
output is the same bytes as a run that never stopped.

At most `window` tasks (a piece each on this machine, a few megabytes of
pieces each on a Dask cluster) are in flight, so memory stays bounded by the
number of workers times the task size, whatever the size of the corpus.
"""

from __future__ import annotations

import os
import time
from collections import deque
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO

from .encoders import DEFAULT_ENCODING
from .errors import CorpusError
from .inputs import Input, find_inputs
from .manifest import (FORMAT, MANIFEST, TEMPORARY, VERSION, Manifest, is_ours, read_manifest,
                       shard_name, sync_folder, write_manifest)
from .model import Model, read_model
from .pieces import cut_pieces
from .progress import Progress
from .workers import DaskWorkers, LocalWorkers, PieceResult, Pieces, Workers


@dataclass(frozen=True)
class EncodeOptions:
    """What decides the output's bytes; recorded in the manifest and
    compared on --resume."""

    piece_bytes: int
    shard_bytes: int
    encoding: str = DEFAULT_ENCODING

    def as_json(self) -> dict[str, object]:
        return {"encoding": self.encoding, "piece_bytes": self.piece_bytes,
                "shard_bytes": self.shard_bytes}


@dataclass
class Shard:
    index: int
    input: int
    offset: int
    pieces: list[tuple[int, int]] = field(default_factory=list)

    @property
    def size(self) -> int:
        return sum(length for _, length in self.pieces)


def plan_shards(inputs: Sequence[Input], options: EncodeOptions) -> Iterator[Shard]:
    """The shards of the inputs in order, each with its pieces. A shard ends
    at the end of its input or with the piece that brings it to
    `shard_bytes`."""
    index = 0
    for number, source in enumerate(inputs):
        with source.path.open("rb") as f:
            shard = Shard(index, number, 0)
            for offset, length in cut_pieces(f, source.size, options.piece_bytes):
                shard.pieces.append((offset, length))
                if shard.size >= options.shard_bytes:
                    yield shard
                    index += 1
                    shard = Shard(index, number, offset + length)
            if shard.pieces:
                yield shard
                index += 1


# --- the output folder ------------------------------------------------------


def new_manifest(model: Model, inputs: Sequence[Input], options: EncodeOptions) -> Manifest:
    return {
        "format": FORMAT, "version": VERSION, "dtype": "<u2",
        "model_sha256": model.sha256, "model": str(model.path),
        "options": options.as_json(),
        "inputs": [{"path": str(i.path), "size": i.size, "fingerprint": i.fingerprint,
                    "tokens": None} for i in inputs],
        "shards": [], "tokens": 0, "complete": False,
    }


def _resume_refusal(old: Manifest, new: Manifest) -> str | None:
    """Why `old` cannot be resumed as `new`, or None."""
    if old.get("model_sha256") != new["model_sha256"]:
        return (f"it was encoded with another model (SHA-256 {str(old.get('model_sha256'))[:16]}…,"
                f" this one is {new['model_sha256'][:16]}…)")
    if old.get("options") != new["options"]:
        return f"it was encoded with other options ({old.get('options')}, now {new['options']})"
    key = ("path", "size", "fingerprint")
    old_inputs = [tuple(i.get(k) for k in key) for i in old.get("inputs", [])]
    new_inputs = [tuple(i[k] for k in key) for i in new["inputs"]]
    if old_inputs != new_inputs:
        for before, now in zip(old_inputs, new_inputs):
            if before != now:
                what = "path" if before[0] != now[0] else "size" if before[1] != now[1] else "content"
                return f"its inputs differ: {before[0]} (its {what} is not the same)"
        return f"its inputs differ: it had {len(old_inputs)}, now {len(new_inputs)}"
    return None


def _kept_shards(folder: Path, manifest: Manifest) -> list[dict[str, object]]:
    """The shards of `manifest` whose files are there whole, up to the
    first that is not."""
    kept: list[dict[str, object]] = []
    for shard in manifest.get("shards", []):
        path = folder / str(shard["file"])
        if not path.is_file() or path.stat().st_size != 2 * int(shard["tokens"]):
            break
        kept.append(shard)
    return kept


def prepare_output(folder: Path, fresh: Manifest, resume: bool) -> Manifest:
    """Checks the output folder and returns the manifest to go on from:
    `fresh`, or with --resume the earlier run's shards. Refuses a folder
    that holds anything but a run of this command, and an earlier run
    without --resume or that differs from this one. Writes nothing."""
    if folder.exists() and not folder.is_dir():
        raise CorpusError(f"{folder} exists and is not a folder")
    names = sorted(os.listdir(folder)) if folder.is_dir() else []
    foreign = [n for n in names if not is_ours(n)]
    if foreign:
        raise CorpusError(f"{folder} holds other files than an output of tavrel-corpus encode "
                          f"(such as {foreign[0]}): choose an empty or new folder")
    if MANIFEST not in names:
        if names and not resume:
            raise CorpusError(f"{folder} holds pieces of an unfinished run: add --resume")
        return fresh
    old = read_manifest(folder)
    if not resume:
        state = "a finished run" if old.get("complete") else "an unfinished run"
        raise CorpusError(f"{folder} already holds {state}: add --resume to "
                          f"{'check' if old.get('complete') else 'finish'} it, "
                          "or choose another folder")
    refusal = _resume_refusal(old, fresh)
    if refusal:
        raise CorpusError(f"refusing to resume {folder}: {refusal}")
    resumed = dict(fresh)
    resumed["shards"] = _kept_shards(folder, old)
    resumed["tokens"] = sum(int(s["tokens"]) for s in resumed["shards"])
    return resumed


def _clear_leftovers(folder: Path, manifest: Manifest) -> None:
    """Removes temporary files and shards the manifest does not list (a
    run killed between a shard's rename and the manifest's)."""
    listed = {s["file"] for s in manifest["shards"]} | {MANIFEST}
    for name in os.listdir(folder):
        if is_ours(name) and name not in listed:
            (folder / name).unlink()


# --- the run ------------------------------------------------------------------


class ShardWriter:
    """Appends ids to the shard being written and completes shards: the
    file is flushed and renamed, then the manifest is replaced."""

    def __init__(self, folder: Path, manifest: Manifest) -> None:
        self.folder, self.manifest = folder, manifest
        self._file: BinaryIO | None = None
        self._tokens = 0

    def _temporary(self, shard: Shard) -> Path:
        return self.folder / (shard_name(shard.index) + TEMPORARY)

    def append(self, shard: Shard, ids: bytes) -> None:
        if self._file is None:
            self._file = self._temporary(shard).open("wb")
            self._tokens = 0
        self._file.write(ids)
        self._tokens += len(ids) // 2

    def complete(self, shard: Shard) -> None:
        assert self._file is not None
        self._file.flush()
        os.fsync(self._file.fileno())
        self._file.close()
        self._file = None
        os.replace(self._temporary(shard), self.folder / shard_name(shard.index))
        self.manifest["shards"].append({
            "file": shard_name(shard.index), "tokens": self._tokens,
            "input": shard.input, "offset": shard.offset, "bytes": shard.size})
        self.manifest["tokens"] += self._tokens
        write_manifest(self.folder, self.manifest)  # flushes the folder too

    def abandon(self, shard: Shard | None) -> None:
        """Drops the shard being written (after a failure)."""
        if self._file is not None:
            self._file.close()
            self._file = None
            if shard is not None:
                self._temporary(shard).unlink(missing_ok=True)


def _finish(manifest: Manifest) -> None:
    """Sets each input's token range and marks the run complete."""
    ranges: dict[int, list[int]] = {}
    total = 0
    for shard in manifest["shards"]:
        span = ranges.setdefault(int(shard["input"]), [total, total])
        total += int(shard["tokens"])
        span[1] = total
    start = 0
    for number, entry in enumerate(manifest["inputs"]):
        span = ranges.get(number, [start, start])
        entry["tokens"] = span
        start = span[1]
    manifest["complete"] = True


def _tasks(shards: Iterator[Shard], task_bytes: int) -> Iterator[tuple[Shard, bool, Pieces]]:
    """The tasks of `shards` in order: runs of consecutive pieces of one
    shard of about `task_bytes` bytes (at least one piece each), with
    whether the run ends its shard."""
    for shard in shards:
        run: Pieces = []
        size = 0
        for k, (offset, length) in enumerate(shard.pieces):
            run.append((offset, length))
            size += length
            last = k == len(shard.pieces) - 1
            if last or size >= task_bytes:
                yield shard, last, run
                run, size = [], 0


def run_shards(workers: Workers, inputs: Sequence[Input], shards: Iterator[Shard],
               writer: ShardWriter, progress: Progress) -> None:
    """Encodes the pieces of `shards` on `workers`, at most `window` tasks
    at a time, and writes the results in order."""
    jobs = _tasks(shards, workers.task_bytes)
    pending: deque[tuple[Shard, bool, int, PieceResult]] = deque()

    def fill() -> None:
        while len(pending) < workers.window:
            job = next(jobs, None)
            if job is None:
                return
            shard, last, pieces = job
            pending.append((shard, last, sum(length for _, length in pieces),
                            workers.submit(str(inputs[shard.input].path), pieces)))

    current: Shard | None = None
    try:
        fill()
        while pending:
            current, last, length, result = pending.popleft()
            ids = result.result()
            fill()  # keep the workers busy while this process writes
            writer.append(current, ids)
            if last:
                writer.complete(current)
            progress.advance(length, len(ids) // 2)
    except BaseException:
        writer.abandon(current)
        raise


def encode(model_path: Path, arguments: Sequence[Path], folder: Path, *, workers: int,
           scheduler: str | None, resume: bool, options: EncodeOptions) -> None:
    folder = Path(os.path.abspath(folder))
    inputs = find_inputs(arguments, exclude=[folder])
    model = read_model(model_path)
    manifest = prepare_output(folder, new_manifest(model, inputs, options), resume)
    kept = len(manifest["shards"])
    kept_bytes = sum(int(s["bytes"]) for s in manifest["shards"])
    total = sum(i.size for i in inputs)

    pool: Workers = (DaskWorkers(scheduler, options.encoding, model.sha256, model.data)
                     if scheduler else
                     LocalWorkers(workers, options.encoding, model.sha256, model.data))
    start = time.monotonic()
    try:
        folder.mkdir(parents=True, exist_ok=True)
        _clear_leftovers(folder, manifest)
        write_manifest(folder, manifest)
        shards = (s for s in plan_shards(inputs, options) if s.index >= kept)
        writer = ShardWriter(folder, manifest)
        with Progress("encoding", total, kept_bytes) as progress:
            run_shards(pool, inputs, shards, writer, progress)
    finally:
        pool.close()
    _finish(manifest)
    write_manifest(folder, manifest)
    sync_folder(folder)
    seconds = time.monotonic() - start
    done = total - kept_bytes
    tokens = manifest["tokens"]
    kept_note = f" ({kept_bytes:,} bytes kept from the earlier run)" if kept_bytes else ""
    count = len(manifest["shards"])
    print(f"encoded {total:,} bytes into {tokens:,} tokens in {count} shard{'s' * (count != 1)}"
          f" in {seconds:.1f} s: {done / max(seconds, 1e-9) / 1e6:.2f} MB/s,"
          f" {tokens / max(total, 1):.4f} tokens per byte{kept_note}", flush=True)
