"""The cost of building the learned encoder of a model, and its memory.

    python bench/encoder_size.py [MODEL] [--builds N]

Builds `tavrel_corpus._codec.Encoder` (the learned encoder of `tavrel-corpus
encode`) from MODEL's bytes --builds times in one process and keeps every
one, then prints the model's ids and merges, the median build time, and
the resident memory each encoder adds (the growth of this process's
resident set over the builds, divided by their count). Prints figures;
asserts nothing.

Without MODEL it uses a model that fills the id space: ../shared/corpus
holds too little varied text for 65,536 ids, so its files are written
again with their Latin letters moved to other letters or scripts (twelve
alphabets, 424 MB in all, under build/bench-encoder-size) and `tavrel-corpus
train --vocab-size 65536` learns from all of them, stopping when the id
space is full.
"""

from __future__ import annotations

import argparse
import statistics
import string
import subprocess
import sys
import time
from pathlib import Path

from tavrel_corpus import _codec

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus"
WORK = ROOT / "build" / "bench-encoder-size"


def _alphabets() -> dict[str, dict[int, int]]:
    low, up = string.ascii_lowercase, string.ascii_uppercase

    def table(lower: list[str], upper: list[str]) -> dict[int, int]:
        return str.maketrans(low + up, "".join(lower) + "".join(upper))

    def shifted(by: int) -> dict[int, int]:
        return table(
            [low[(i + by) % 26] for i in range(26)], [up[(i + by) % 26] for i in range(26)]
        )

    def block(start: int) -> dict[int, int]:
        return table([chr(start + i) for i in range(26)], [chr(start + 26 + i) for i in range(26)])

    return {
        "cyrillic": table([chr(0x430 + i) for i in range(26)], [chr(0x410 + i) for i in range(26)]),
        "armenian": table([chr(0x561 + i) for i in range(26)], [chr(0x531 + i) for i in range(26)]),
        "georgian": table(
            [chr(0x10D0 + i) for i in range(26)], [chr(0x1C90 + i) for i in range(26)]
        ),
        "cherokee": block(0x13A0),
        "runic": block(0x16A0),
        "syllabics": block(0x1401),
        "ethiopic": block(0x1200),
        "yi": block(0xA000),
        **{f"shift{by}": shifted(by) for by in (3, 7, 13, 19)},
    }


def full_model() -> Path:
    """A model whose ids fill the id space, trained once."""
    model = WORK / "model" / "tokenizer"
    if model.exists():
        return model
    corpus = WORK / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    for path in sorted(CORPUS.glob("*.txt")):
        text = path.read_bytes().decode("utf-8", "surrogateescape")
        (corpus / path.name).write_bytes(path.read_bytes())
        for name, alphabet in _alphabets().items():
            moved = text.translate(alphabet).encode("utf-8", "surrogateescape")
            (corpus / f"{name}-{path.name}").write_bytes(moved)
    command = Path(sys.executable).with_name("tavrel-corpus")
    subprocess.run(
        [command, "train", corpus, "--out", model.parent, "--vocab-size", "65536"],
        check=False,  # it stops, and says so, when the id space is full
        stdout=subprocess.DEVNULL,
    )
    if not model.exists():
        sys.exit("training the full model failed")
    return model


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", type=Path, nargs="?")
    parser.add_argument("--builds", type=int, default=5)
    arguments = parser.parse_args()
    model = arguments.model or full_model()
    data = model.read_bytes()
    first = _codec.Encoder(data)  # the module's own one-time costs
    kept = []
    times = []
    before = resident_bytes()
    for _ in range(arguments.builds):
        start = time.perf_counter()
        kept.append(_codec.Encoder(data))
        times.append(time.perf_counter() - start)
    grown = (resident_bytes() - before) / arguments.builds
    print(
        f"model: {model} ({len(data) / 1e6:.1f} MB), vocab_size "
        f"{first.vocab_size:,}, {first.merges:,} merges"
    )
    print(f"build: median {statistics.median(times):.3f} s of {arguments.builds}")
    print(f"memory: {grown / 1e6:.1f} MB resident per encoder")


if __name__ == "__main__":
    main()
