"""The bytes `tavrel-corpus` writes for the bench corpus, as SHA-256 sums.

    python bench/same_bytes.py [--corpus ../shared/corpus] [--work DIR] > sums.txt
    diff sums-before.txt sums-after.txt

Trains a small model (--vocab-size 2000) on the corpus, then encodes the
corpus with it in every layout with 1 and 2 workers, and once more with
--shuffle and a val split, and prints one line per output file:
"SHA256  RUN/NAME". Run by the `tavrel-corpus` beside this interpreter (the
installed copy), so two installs of the package that write the same bytes
print the same lines: the check that a rearrangement of the code changed no
output. A run's wall clock time goes to standard error, not into the sums.
"""

from __future__ import annotations

import argparse
import hashlib
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LAYOUTS = ("tavrel", "llmc", "megatron", "datatrove")
# The runs: a name and the options of `encode` beyond MODEL INPUT --out DIR.
# Small pieces and shards, so that the corpus spans many of each and the
# second worker gets work.
COMMON = ["--piece-bytes", "65536", "--shard-tokens", "400000", "--eos", "<|endoftext|>"]
RUNS = [
    (f"{layout}-w{workers}", ["--format", layout, "--workers", str(workers), *COMMON])
    for layout in LAYOUTS
    for workers in (1, 2)
] + [
    (
        "shuffle-val-w2",
        [
            "--workers",
            "2",
            "--shuffle",
            "7",
            "--shuffle-window",
            "1000000",
            "--val-fraction",
            "0.05",
            "--split",
            "line",
            *COMMON,
        ],
    )
]


def sums(folder: Path) -> list[str]:
    """One "SHA256  NAME" line for each file below `folder`, by name."""
    lines = []
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
        lines.append(f"{digest}  {path.relative_to(folder.parent)}")
    return lines


def run(name: str, command: list[str]) -> None:
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"{' '.join(command)} failed:\n{done.stdout}{done.stderr}")
    print(f"{time.monotonic() - started:6.1f} s  {name}", file=sys.stderr)


def main() -> None:
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    args.add_argument("--work", type=Path, default=ROOT / "build" / "same-bytes")
    options = args.parse_args()
    command = str(Path(sys.executable).parent / "tavrel-corpus")
    inputs = sorted(str(p) for p in options.corpus.glob("*.txt"))
    if not inputs:
        sys.exit(f"no *.txt in {options.corpus}")
    shutil.rmtree(options.work, ignore_errors=True)
    options.work.mkdir(parents=True)
    trained = options.work / "train"
    run(
        "train",
        [command, "train", *inputs, "--out", str(trained), "--vocab-size", "2000"]
        + ["--special", "<|endoftext|>", "--sample-bytes", "4000000", "--split", "line"],
    )
    model = trained / "tokenizer"
    lines = [f"{hashlib.sha256(model.read_bytes()).hexdigest()}  train/tokenizer"]
    for name, extra in RUNS:
        out = options.work / name
        run(name, [command, "encode", str(model), *inputs, "--out", str(out), *extra])
        lines += sums(out)
    # The manifest names the model and the inputs by path: the same --work
    # and --corpus give the same bytes.
    print("\n".join(lines))


if __name__ == "__main__":
    main()
