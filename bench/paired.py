"""Training with two builds of the command-line driver, in pairs of runs.

    python bench/paired.py A B [--corpus DIR] [--files a.txt,b.txt] [--rounds 15]

A and B are tavrel_cli executables (for example build/tests/tavrel_cli of
two commits, copied aside). Each round trains a fresh model on each file with
A and with B, one right after the other, in alternating order, in a
temporary folder. Printed per file: the median, smallest and largest of the
rounds' ratios A seconds / B seconds (above 1: B is faster), for wall time
and for processor time.

On a shared machine the speed drifts by tens of per cent within minutes; a
ratio of two runs taken seconds apart cancels most of that drift, where a
ratio of two medians taken over the same minutes does not. Prints figures;
asserts nothing.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def train(binary: str, text: Path, folder: Path) -> tuple[float, float]:
    """Wall and processor seconds of one training run in `folder`."""
    (folder / "tokenizer").unlink(missing_ok=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(
        [binary, "train", str(text), "log"], cwd=folder, check=True, stdout=subprocess.DEVNULL
    )
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    processor = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, processor


def compare(a: str, b: str, text: Path, rounds: int, folder: Path) -> None:
    wall: list[float] = []
    processor: list[float] = []
    for round_ in range(rounds):
        order = (a, b) if round_ % 2 == 0 else (b, a)
        times = {binary: train(binary, text, folder) for binary in order}
        wall.append(times[a][0] / times[b][0])
        processor.append(times[a][1] / times[b][1])
    print(
        f"{text.name}: A/B wall {statistics.median(wall):.3f} "
        f"(from {min(wall):.3f} to {max(wall):.3f}), "
        f"processor {statistics.median(processor):.3f} "
        f"(from {min(processor):.3f} to {max(processor):.3f}), {rounds} rounds"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--files", default="english.txt,chat.txt")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    a, b = (os.path.abspath(binary) for binary in (args.a, args.b))
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.files.split(","):
            text = args.corpus / name
            if not text.exists():
                print(f"{name}: not found in {args.corpus}, skipped")
                continue
            compare(a, b, text, args.rounds, Path(tmp))


if __name__ == "__main__":
    main()
