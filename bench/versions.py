"""`tavrel-corpus encode` of this checkout against another installed version.

    python bench/versions.py --baseline OTHER_VENV/bin/tavrel-corpus [--megabytes 100] [--runs 5]

On the inputs of bench/inputs_bench.py (one plain .txt file, .jsonl.zst and
.parquet of the same documents), with one model (trained by this
checkout's command, read by both), it runs both commands in turn, --runs
rounds, the order within a round alternating, each with --workers 2. It
prints the medians of wall clock MB/s and of MB per processor second (all
processes of a run), and each ratio of this version to the baseline as
the median of the ratios within each round ("paired"), which a slow minute
of a shared machine moves less than a ratio of medians.
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from inputs_bench import build, command, compile_packages, encode, train_model  # noqa: E402

FORMS = ("txt", "jsonl.zst", "parquet")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--baseline", type=Path, required=True, help="the other tavrel-corpus")
    parser.add_argument("--megabytes", type=float, default=100)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    compile_packages()
    forms = build(args.megabytes, 0)
    model = train_model()
    programs = {"this": command(), "baseline": args.baseline}
    # name -> form -> [(wall MB/s, MB per processor second)] by round
    rates: dict[str, dict[str, list[tuple[float, float]]]] = {p: {} for p in programs}
    for round_ in range(args.runs):
        order = list(programs) if round_ % 2 == 0 else list(reversed(programs))
        for form in FORMS:
            for name in order:
                seconds, text, _, cpu = encode(
                    model, forms[form], "--workers", "2", program=programs[name]
                )
                rates[name].setdefault(form, []).append((text / 1e6 / seconds, text / 1e6 / cpu))
    print(f"{args.megabytes:g} MB, --workers 2, {args.runs} rounds; baseline {args.baseline}")
    print(
        f"{'input':<10} {'MB/s':>8} {'base':>8} {'paired':>7}   {'MB/cpu-s':>8} {'base':>8} {'paired':>7}"
    )
    for form in FORMS:
        this, base = rates["this"][form], rates["baseline"][form]
        cells = []
        for k in (0, 1):
            mine = statistics.median(r[k] for r in this)
            theirs = statistics.median(r[k] for r in base)
            paired = statistics.median(a[k] / b[k] for a, b in zip(this, base))
            cells.append(f"{mine:8.2f} {theirs:8.2f} {paired:7.3f}")
        print(f"{form:<10} {cells[0]}   {cells[1]}")


if __name__ == "__main__":
    main()
