"""Trains a tokenizer on a folder of text files, then writes the corpus as
token ids: a flat binary of little-endian unsigned 16-bit integers, ready for
language-model training.

    python encode_corpus.py CORPUS_DIR OUT.bin WORK_DIR [--model MODEL]

Every file under CORPUS_DIR that matches --pattern (default *.txt), in path
order, is joined into WORK_DIR/corpus.txt, with a line feed after a file that
does not end in one. Training runs in WORK_DIR: it writes the model there as
"tokenizer" and prints its progress lines on standard output. With --model
the training continues from that model file instead of the empty one.

Each file is then encoded on its own, in pieces of about --piece-bytes bytes
cut after a line feed, so memory stays bounded however large the corpus is;
the ids of all pieces are appended to OUT.bin in order, and a progress bar
goes to standard error. The pieces get what training did to its input:
ill-formed UTF-8 becomes U+FFFD and the chat markers "<|im_start|>" and
"<|im_end|>" become "^" (the model has no clusters for their characters), so
OUT.bin decodes to WORK_DIR/corpus.txt with those changes. Read the ids back
with array("H") (byteswapped on a big-endian machine) or
numpy.fromfile(path, dtype="<u2"), and turn them into text with
tavrel.load_from_file("WORK_DIR/tokenizer").decode(ids).

Pieces are encoded independently, and encode merges by the pair counts of
the text it is given, so the ids depend on where pieces are cut; the text
they decode to does not.
"""

from __future__ import annotations

import argparse
import codecs
import contextlib
import os
import sys
import time
from array import array
from pathlib import Path
from typing import Iterator, TextIO

import tavrel

EMPTY_MODEL = bytes(24)  # a model file of three empty maps
BLOCK = 1 << 20  # bytes copied at a time while joining files


def find_files(root: Path, pattern: str, exclude: list[Path]) -> list[Path]:
    """The files under root that match pattern, in path order, leaving out
    exclude and everything under it (the work folder may sit in root)."""

    def excluded(path: Path) -> bool:
        return any(path == e or e in path.parents for e in exclude)

    return sorted(p for p in root.rglob(pattern) if p.is_file() and not excluded(p.resolve()))


def join_files(files: list[Path], target: Path) -> int:
    """Concatenates files into target, ending each non-empty file with a line
    feed, so that no grapheme cluster spans two files. Returns the size."""
    with target.open("wb") as out:
        for path in files:
            last = b"\n"
            with path.open("rb") as f:
                while block := f.read(BLOCK):
                    out.write(block)
                    last = block[-1:]
            if last != b"\n":
                out.write(b"\n")
        return out.tell()


def pieces(path: Path, piece_bytes: int) -> Iterator[tuple[str, int]]:
    """Yields the text of path in pieces, each with the number of bytes read
    for it. A piece ends after its last line feed; a line longer than a piece
    is cut before a space, or anywhere if it has none. As in training,
    ill-formed UTF-8 becomes U+FFFD and the chat markers become "^" (the
    model knows no cluster of a marker); and, as in join_files, a line feed
    ends a file that does not end in one."""
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    text, read, ends_line = "", 0, True
    with path.open("rb") as f:
        while True:
            block = f.read(piece_bytes)
            read += len(block)
            text += decoder.decode(block, final=not block)
            if not block:
                if text or not ends_line:
                    yield replace_markers(text if text.endswith("\n") else text + "\n"), read
                return
            cut = text.rfind("\n") + 1  # after a line feed a cluster always ends
            if cut == 0:
                if len(text) < piece_bytes:
                    continue
                cut = text.rfind(" ")  # and before a space, all but always
                if cut <= 0:
                    cut = len(text)
            piece, text = text[:cut], text[cut:]
            ends_line = piece.endswith("\n")
            yield replace_markers(piece), read
            read = 0


def replace_markers(text: str) -> str:
    """The chat markers as training sees them. Pieces end at a line feed or
    before a space, so they cut no marker (unless a line runs longer than a
    piece without a space)."""
    return text.replace("<|im_start|>", "^").replace("<|im_end|>", "^")


@contextlib.contextmanager
def stdout_silenced() -> Iterator[None]:
    """Points file descriptor 1 at /dev/null, where encode's three diagnostic
    lines per call then go (they bypass sys.stdout), and restores it."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


class ProgressBar:
    """One line on a stream, redrawn at most ten times a second."""

    def __init__(self, total: int, stream: TextIO = sys.stderr, width: int = 30) -> None:
        self.total, self.stream, self.width = max(total, 1), stream, width
        self.done = self.tokens = 0
        self.start = self.last_draw = time.monotonic()

    def advance(self, nbytes: int, ntokens: int) -> None:
        self.done += nbytes
        self.tokens += ntokens
        if time.monotonic() - self.last_draw >= 0.1:
            self.draw()

    def draw(self) -> None:
        self.last_draw = now = time.monotonic()
        fraction = min(self.done / self.total, 1.0)
        filled = int(self.width * fraction)
        bar = "#" * filled + "-" * (self.width - filled)
        rate = self.done / max(now - self.start, 1e-9)
        eta = (self.total - self.done) / rate if rate else 0.0
        self.stream.write(
            f"\rencoding [{bar}] {fraction:6.1%} {self.done / 1e6:.1f}/{self.total / 1e6:.1f} MB"
            f" {self.tokens} tokens {rate / 1e6:.2f} MB/s ETA {eta:4.0f} s "
        )
        self.stream.flush()

    def close(self) -> None:
        self.draw()
        self.stream.write("\n")
        self.stream.flush()


def is_internal_failure(error: BaseException) -> bool:
    # The module does not export the class; it derives from BaseException.
    return type(error).__name__ == "InternalFailureException"


def train(work: Path, start_model: Path | None) -> tavrel.Data:
    """Trains on work/corpus.txt inside work and returns the trained model."""
    os.chdir(work)  # training writes "tokenizer" into the current directory
    if start_model is None:
        start_model = work / "empty.model"
        start_model.write_bytes(EMPTY_MODEL)
    sys.stdout.flush()  # keep our lines ahead of training's, which go to fd 1
    model = tavrel.load_from_file(str(start_model))
    model.train("corpus.txt", False, "train.log")
    return tavrel.load_from_file("tokenizer")


def encode_files(
    model: tavrel.Data, files: list[Path], output: Path, piece_bytes: int
) -> tuple[int, int]:
    """Writes the ids of every file to output, in order; returns the number
    of ids and how many of them stand for no text: clusters the model does
    not know take the id of "oov", whose text is empty."""
    empty = [i for i in model.vocab() if model.decode([i]) == ""]
    bar = ProgressBar(sum(p.stat().st_size for p in files))
    partial = output.with_name(output.name + ".partial")
    unknown = 0
    try:
        with partial.open("wb") as out, stdout_silenced():
            for path in files:
                for text, nbytes in pieces(path, piece_bytes):
                    ids = array("H", model.encode(text))
                    unknown += sum(ids.count(i) for i in empty)
                    if sys.byteorder == "big":
                        ids.byteswap()
                    ids.tofile(out)
                    bar.advance(nbytes, len(ids))
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    bar.close()
    os.replace(partial, output)  # a finished file or none
    return bar.tokens, unknown


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Train a tavrel tokenizer on a folder of text files and write "
                    "the corpus as little-endian uint16 token ids.")
    parser.add_argument("corpus_dir", type=Path, help="folder of text files")
    parser.add_argument("output", type=Path, help="the .bin file of ids to write")
    parser.add_argument("work_dir", type=Path,
                        help="folder for corpus.txt, the model 'tokenizer' and the logs")
    parser.add_argument("--model", type=Path, help="model file to continue training from")
    parser.add_argument("--pattern", default="*.txt", help="file names to take (default: *.txt)")
    parser.add_argument("--piece-bytes", type=int, default=1 << 16,
                        help="size of the pieces given to encode (default: 65536)")
    args = parser.parse_args(argv)
    if args.piece_bytes < 1:
        parser.error("--piece-bytes must be positive")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    corpus_dir, output, work = (p.resolve() for p in (args.corpus_dir, args.output, args.work_dir))
    start_model = args.model.resolve() if args.model else None
    files = find_files(corpus_dir, args.pattern, exclude=[work, output])
    if not files:
        sys.exit(f"no file matches {args.pattern!r} under {corpus_dir}")
    work.mkdir(parents=True, exist_ok=True)
    size = join_files(files, work / "corpus.txt")
    if size == 0:
        sys.exit("the corpus is empty: nothing to train on")
    print(f"training on {len(files)} files, {size} bytes, in {work}", flush=True)

    try:
        model = train(work, start_model)
        tokens, unknown = encode_files(model, files, output, args.piece_bytes)
    except BaseException as error:
        if is_internal_failure(error):  # a file that cannot be read or written
            sys.exit(f"tavrel failed: {error}")
        raise
    print(f"model: {len(model.vocab())} tokens in {work / 'tokenizer'}")
    print(f"wrote {tokens} ids ({2 * tokens} bytes) to {output}")
    if unknown:
        print(f"{unknown} ids are of clusters the model does not know; they decode to nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
