"""The text `tavrel-corpus train` gives `Data.train`: the inputs' documents
joined into one file, each ending in a line feed, so that no grapheme
cluster spans two documents.

Which documents, and in which order:

- all of them, in input order (the default);
- `sample_bytes`: each document with the chance that makes about that many
  bytes in all, drawn in order from a generator seeded with `seed`, so the
  sample is spread over the whole corpus and the same for the same corpus
  and seed;
- `spread` (for --vocab-size, where training stops once the model is big
  enough, so the text that comes first is the text it learns from): the
  same draw cuts the documents into groups, each spread over the whole
  corpus. Without a sample, groups of about a training chunk (at most
  `GROUPS`), written one after the other; with one, the sample and a
  reserve of up to `RESERVE` times as much again, in a file of its own, for
  training to go on with when the sample does not reach the size.

Each group is written to a file of its own as the inputs are read, then the
files are appended in order: memory stays bounded whatever the corpus size.
Every file here is one without a name, so none outlives the command.

A chat marker that is a special token of the start model is a document edge
here: the document is cut there and its parts written as documents, so
training never makes the marker "^" and never learns a merge across it.
"""

from __future__ import annotations

import math
import random
import re
import shutil
import tempfile
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

from .. import _codec
from ..errors import CorpusError
from ..io.cuts import Segment
from ..io.documents import ReadOptions, Tally, read_segments
from ..io.inputs import Input
from ..io.storage import is_url
from ..pipeline.notices import skipped_records_hint

JOIN_BLOCK = 1 << 20
GROUPS = 64  # at most, without a sample: open files while the inputs are read
RESERVE = 3  # with a sample and --vocab-size: the reserve, in samples' sizes


@dataclass
class Written:
    """What went into the training file."""

    size: int = 0  # bytes in all
    sample: int | None = None  # bytes of the sample, when one was drawn
    markers_cut: int = 0  # chat markers that became document edges
    whole: bool = False  # every document of the inputs is in it
    reserve: int = 0  # bytes of the reserve file, of them
    skipped_records: int = 0  # bad records skipped (--skip-bad-records)
    first_skipped: str | None = None  # where the first of them was, and why

    @property
    def whole_sample(self) -> bool:
        """Whether the sample, if any, holds every document of the inputs."""
        return self.whole and self.sample == self.size


def text_bytes(inputs: Sequence[Input], read: ReadOptions) -> int:
    tally = Tally()
    return sum(
        len(segment.data)
        for source in inputs
        for segment in read_segments(source, read, JOIN_BLOCK, tally)
    )


def _bounds(
    inputs: Sequence[Input], read: ReadOptions, sample_bytes: int | None, spread: bool
) -> list[float]:
    """The upper bounds of the draw of each group: a document whose draw is
    below bounds[k] and not below bounds[k - 1] goes into group k, one whose
    draw reaches the last bound is left out. [1.0]: all, in one group."""
    if sample_bytes is not None:
        chance = min(1.0, sample_bytes / max(text_bytes(inputs, read), 1))
        if chance >= 1.0:
            return [1.0]
        return [chance, min(1.0, chance * (1 + RESERVE))] if spread else [chance]
    if not spread:
        return [1.0]
    plain = all(i.kind == "text" and not i.compression for i in inputs)
    total = sum(i.size for i in inputs) if plain else text_bytes(inputs, read)
    groups = min(GROUPS, math.ceil(total / _codec.CHUNK_BYTES))
    # One chunk or less: training reads it all at once, in any order.
    return [1.0] if groups <= 1 else [(k + 1) / groups for k in range(groups)]


class _Cutter:
    """Splits a document's bytes at the chat markers to keep, holding back
    a tail that may be the start of a marker the next segment completes."""

    def __init__(self, markers: Sequence[bytes]) -> None:
        self.markers = tuple(markers)
        self.pattern = re.compile(b"|".join(re.escape(m) for m in self.markers))
        self.held = b""
        self.cut = 0

    def parts(self, data: bytes, last: bool) -> Iterator[bytes | None]:
        """The document's bytes, with None at each marker."""
        data = self.held + data
        self.held = b""
        if not last:
            for k in range(min(len(data), max(map(len, self.markers)) - 1), 0, -1):
                if any(m.startswith(data[-k:]) for m in self.markers):
                    data, self.held = data[:-k], data[-k:]
                    break
        at = 0
        for found in self.pattern.finditer(data):
            yield data[at : found.start()]
            yield None
            self.cut += 1
            at = found.end()
        yield data[at:]


class _Group:
    """One group's file, ending each document it is given in a line feed."""

    def __init__(self, out: BinaryIO) -> None:
        self.out = out
        self.last = b"\n"
        self.size = 0

    def write(self, data: bytes) -> None:
        if data:
            self.out.write(data)
            self.size += len(data)
            self.last = data[-1:]

    def end_document(self) -> None:
        if self.last != b"\n":
            self.write(b"\n")
        self.last = b"\n"


def write_training_text(
    inputs: Sequence[Input],
    read: ReadOptions,
    target: BinaryIO,
    work: Path,
    *,
    sample_bytes: int | None = None,
    seed: int = 0,
    spread: bool = False,
    markers: Sequence[str] = (),
    reserve: BinaryIO | None = None,
) -> Written:
    """Writes the training text of `inputs` to `target` (see the module's
    note), with group files without a name in the folder `work`, and the
    reserve, if any, to `reserve`; `markers` are the chat markers to cut
    documents at."""
    bounds = _bounds(inputs, read, sample_bytes, spread)
    draw = random.Random(seed).random
    # With a sample and --vocab-size the second group is the reserve; any
    # other groups are appended to the target in order once all are read.
    keeps_reserve = sample_bytes is not None and len(bounds) == 2 and reserve is not None
    extra: list[BinaryIO] = []
    if keeps_reserve:
        assert reserve is not None
        files = [target, reserve]
    else:
        extra = [tempfile.TemporaryFile(dir=work) for _ in bounds[1:]]
        files = [target, *extra]
    groups = [_Group(f) for f in files]
    cutter = _Cutter([m.encode() for m in markers]) if markers else None
    tally = Tally()
    group: _Group | None = groups[0]
    try:
        for source in inputs:
            for segment in read_segments(source, read, JOIN_BLOCK, tally):
                if segment.first and bounds != [1.0]:
                    u = draw()
                    group = next((g for g, b in zip(groups, bounds) if u < b), None)
                if group is not None:
                    _write_segment(group, segment, cutter)
        for group_file in extra:
            group_file.seek(0)
            shutil.copyfileobj(group_file, target, JOIN_BLOCK)
        for f in files:
            f.flush()
    finally:
        for group_file in extra:
            group_file.close()
    sample = groups[0].size if sample_bytes is not None else None
    size = sum(g.size for g in groups)
    return Written(
        size,
        sample,
        cutter.cut if cutter else 0,
        bounds[-1] >= 1.0,
        groups[1].size if keeps_reserve else 0,
        tally.skipped,
        tally.first,
    )


def _write_segment(group: _Group, segment: Segment, cutter: _Cutter | None) -> None:
    if cutter is None:
        group.write(segment.data)
    else:
        for part in cutter.parts(segment.data, segment.last):
            if part is None:
                group.end_document()
            else:
                group.write(part)
    if segment.last:
        group.end_document()


@dataclass
class TrainingText:
    """The text the training child reads: one input as it is, or the
    training text (and its reserve) in files without a name, read as
    /dev/fd/N, which go with their last descriptor, so no copy of the
    inputs outlives the command, even killed."""

    file: Path
    written: Written
    unnamed: list[BinaryIO]

    @property
    def size(self) -> int:
        return self.written.size

    def rounds(self) -> list[tuple[Path, int]]:
        """The files to train on in turn, with their sizes: the text (the
        sample), then, for training to go on with, its reserve."""
        rounds = [(self.file, self.size - self.written.reserve)]
        if self.written.reserve:
            rounds.append((_descriptor_path(self.unnamed[1]), self.written.reserve))
        return rounds

    def close(self) -> None:
        for file in self.unnamed:
            file.close()


def training_text(
    inputs: Sequence[Input],
    read: ReadOptions,
    work: Path,
    sample_bytes: int | None,
    seed: int,
    spread: bool,
    markers: Sequence[str],
) -> TrainingText:
    """The text to train on: a single plain text file that is one document
    as it is, otherwise the training text written in `work`. Refuses a
    sample or inputs without text."""
    total = sum(i.size for i in inputs)
    if (
        len(inputs) == 1
        and inputs[0].kind == "text"
        and not inputs[0].compression
        and read.split == "file"
        and sample_bytes is None
        and not markers
        and not is_url(inputs[0].path)  # the child reads local files only
    ):
        # One document: nothing to spread.
        return TrainingText(Path(inputs[0].path), Written(total, whole=True), [])
    joined = tempfile.TemporaryFile(dir=work)
    reserve = tempfile.TemporaryFile(dir=work)
    text = TrainingText(_descriptor_path(joined), Written(), [joined, reserve])
    try:
        text.written = write_training_text(
            inputs,
            read,
            joined,
            work,
            sample_bytes=sample_bytes,
            seed=seed,
            spread=spread,
            markers=markers,
            reserve=reserve,
        )
    except BaseException:
        text.close()
        raise
    written = text.written
    if sample_bytes is not None and not written.sample and not written.whole_sample:
        text.close()
        raise CorpusError(no_sample_text(sample_bytes, seed))
    if written.size == 0:
        text.close()
        shutil.rmtree(work)  # only the start model: nothing to resume
        if written.skipped_records:
            hint = skipped_records_hint(
                written.skipped_records, written.first_skipped, read.text_field
            )
            raise CorpusError(f"the inputs hold no text: nothing to train on; {hint}")
        raise CorpusError("the inputs hold no text: nothing to train on")
    return text


def no_sample_text(sample_bytes: int, seed: int) -> str:
    """The refusal of a run whose sample drew no document with text."""
    return (
        f"the sample drawn with --sample-bytes {sample_bytes:,} (--seed {seed}) holds no "
        "text, though the inputs do: documents are drawn whole, each with the chance "
        "--sample-bytes / (all the text), so a small size may draw none; give a larger "
        "--sample-bytes"
    )


def _descriptor_path(file: BinaryIO) -> Path:
    """The path by which a child process given the descriptor reads `file`."""
    file.flush()
    return Path(f"/dev/fd/{file.fileno()}")
