"""`tavrel-corpus encode --shuffle` and a val split against a plain run.

    python bench/shuffle_bench.py [--megabytes 50] [--runs 3] [--window BYTES] [--lines]

The documents of inputs_bench.py (1-10 KB, cut at line feeds from the files
of ../shared/corpus, repeated to --megabytes MB) as its .jsonl.zst file of a
record a document, or with --lines its .txt file read as a document a line
(`--split line`: tens of bytes a document, the most documents a byte, the
worst case of the writer's work a document), encoded with --workers 2 and
the model of inputs_bench.py:
plain, with --shuffle 1, and with --shuffle 1 --val-fraction 0.01, side by
side --runs times. Prints the median wall clock MB/s of each, its ratio to
the plain run (of the medians, and the median of the ratios within a round),
the MB per processor second, and the peak resident memory of the largest
process of each run (the command or a worker).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys

from inputs_bench import CORPUS, build, compile_packages, encode, train_model

CASES = {
    "plain": [],
    "--shuffle": ["--shuffle", "1"],
    "--shuffle, --val-fraction 0.01": ["--shuffle", "1", "--val-fraction", "0.01"],
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--megabytes", type=float, default=50)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--window", type=int, help="--shuffle-window (default: the command's)")
    parser.add_argument("--lines", action="store_true", help="a document a line of the .txt")
    arguments = parser.parse_args()
    if not CORPUS.is_dir():
        sys.exit(f"needs {CORPUS}")
    compile_packages()
    forms = build(arguments.megabytes, 0)
    source = forms["txt"] if arguments.lines else forms["jsonl.zst"]
    split = ["--split", "line"] if arguments.lines else []
    model = train_model()
    window = ["--shuffle-window", str(arguments.window)] if arguments.window else []
    times: dict[str, list[float]] = {name: [] for name in CASES}
    cpus: dict[str, list[float]] = {name: [] for name in CASES}
    peaks: dict[str, float] = {}
    text = 0
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for _ in range(arguments.runs):
        for name, more in CASES.items():
            how = ["--workers", "2", *split, *more, *(window if more else [])]
            seconds, text, rss, cpu = encode(model, source, *how)
            times[name].append(seconds)
            cpus[name].append(cpu)
            peaks[name] = max(peaks.get(name, 0.0), rss)
    plain = statistics.median(times["plain"])
    print(f"{'how':<32} {'MB/s':>6} {'ratio':>6} {'paired':>6} {'MB/CPU-s':>8} {'peak RSS MB':>11}")
    for name in CASES:
        median = statistics.median(times[name])
        paired = statistics.median(p / t for p, t in zip(times["plain"], times[name]))
        print(
            f"{name:<32} {text / median / 1e6:6.2f} {plain / median:6.2f} {paired:6.2f}"
            f" {text / statistics.median(cpus[name]) / 1e6:8.2f} {peaks[name]:11.0f}"
        )


if __name__ == "__main__":
    main()
