"""Training and encoding benchmarks: fast engine against the reference engine,
the input pass alone, and peer BPE trainers when they are installed.

    python bench/bench.py [--corpus DIR] [--skip-reference] [--files a.txt,b.txt]

Builds the command-line driver of the core (build/bench/tavrel_cli) if needed.

    python bench/bench.py --side-by-side [--baseline REV] [--runs N] [--corpus DIR]

builds the Python module from commit REV (default 32cb3e0) and from the
working tree, and times both through the module, alternating runs in child
processes: training on each corpus file, and encode of 1 MB of chat text with
a model trained on chat.txt, its lines sent to /dev/null and to a regular
file; the peer trainers run in the same rounds at the number of merges tavrel
learned. Prints medians and ratios.

Prints figures and ratios; asserts nothing.
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CLI = ROOT / "build" / "bench" / "tavrel_cli"
MB = 1_000_000


def build_cli() -> None:
    subprocess.run(
        [
            "cmake",
            "-S",
            ROOT,
            "-B",
            ROOT / "build" / "bench",
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTAVREL_BUILD_MODULE=OFF",
            "-DTAVREL_BUILD_TESTS=ON",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", ROOT / "build" / "bench", "--target", "tavrel_cli"],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def timed(args, cwd) -> tuple[float, int, bytes]:
    """Seconds, peak resident kB (from wait4) and stdout of a child process."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{args} failed: {err.decode()[-500:]}")
    return seconds, usage.ru_maxrss, out


def train_cli(text: Path, reference: bool) -> tuple[float, int]:
    """Seconds and merges learned."""
    with tempfile.TemporaryDirectory() as tmp:
        args = [CLI, "train"] + (["--reference"] if reference else []) + [text, "train.log"]
        seconds, _, out = timed(args, tmp)
        merges = out.count(b"\nToken ") + out.startswith(b"Token ")
        shutil.copy(
            Path(tmp) / "tokenizer", Path(tempfile.gettempdir()) / f"bench-{text.stem}.model"
        )
    return seconds, merges


# Peak resident memory from /proc (VmHWM, in kB): unlike ru_maxrss it starts
# afresh at exec, so it does not inherit the peak of the process that forked.
MODULE_TRAIN = """
import os, sys, tavrel
def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
open("empty.model", "wb").write(bytes(24))
d = tavrel.load_from_file("empty.model")
base = peak_kb()
devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(devnull, 1)
d.train(sys.argv[1], False, "train.log")
os.dup2(saved, 1)
print(base, peak_kb())
"""


def module_peak_above_interpreter(text: Path) -> float | None:
    """Peak RSS (MB) of training through the module above the interpreter's
    own (after importing tavrel and loading an empty model)."""
    try:
        with tempfile.TemporaryDirectory() as tmp:
            _, _, out = timed([sys.executable, "-c", MODULE_TRAIN, text], tmp)
    except RuntimeError:
        return None
    base, peak = map(int, out.split())
    return (peak - base) / 1000


def input_pass(text: Path) -> float:
    _, _, out = timed([CLI, "input", text], ROOT)
    return float(out.split()[0])


def peers(text: Path, merges: int) -> dict[str, float]:
    results: dict[str, float] = {}
    try:
        from tokenizers import Tokenizer, models, pre_tokenizers, trainers

        tok = Tokenizer(models.BPE())
        tok.pre_tokenizer = pre_tokenizers.Whitespace()
        alphabet_guess = len(set(text.read_text("utf-8", "replace")))
        trainer = trainers.BpeTrainer(
            vocab_size=alphabet_guess + merges, show_progress=False, min_frequency=10
        )
        start = time.perf_counter()
        tok.train([str(text)], trainer)
        results["tokenizers"] = time.perf_counter() - start
    except ImportError:
        pass
    try:
        import sentencepiece as spm

        with tempfile.TemporaryDirectory() as tmp:
            chars = len(set(text.read_text("utf-8", "replace")))
            start = time.perf_counter()
            spm.SentencePieceTrainer.train(
                input=str(text),
                model_prefix=f"{tmp}/m",
                model_type="bpe",
                vocab_size=chars + merges,
                character_coverage=1.0,
                hard_vocab_limit=False,
                max_sentence_length=1 << 20,
                minloglevel=2,
                num_threads=1,
                input_sentence_size=0,
                train_extremely_large_corpus=False,
            )
            results["sentencepiece"] = time.perf_counter() - start
    except ImportError:
        pass
    except Exception as e:  # a peer that refuses the input is reported, not fatal
        print(f"    sentencepiece failed: {e}")
    return results


def encode_row(label: str, model: Path, sample: Path, reference: bool) -> None:
    size = sample.stat().st_size
    _, _, out = timed([CLI, "time-encode", model, sample], ROOT)
    fast, ids = float(out.split()[0]), int(out.split()[1])
    line = f"    {label:>14}: fast {fast:8.4f} s ({size / MB / fast:6.1f} MB/s, {ids} ids)"
    if reference:
        _, _, out = timed([CLI, "time-encode", "--reference", model, sample], ROOT)
        ref = float(out.split()[0])
        line += f"   reference {ref:8.3f} s   ratio {ref / fast:7.1f}x"
    print(line)


def encode_figures(model: Path, text: Path, reference: bool) -> None:
    """encode on the head of the text with the model trained on all of it, and
    on 1 MB with a model trained on that same 1 MB: there the most frequent
    pair keeps being a learned merge, so encode replays every merge of the
    training pass, the case where the literal engine is slowest."""
    data = text.read_bytes()
    print(f"  encode with the model of {text.name}:")
    with tempfile.TemporaryDirectory() as tmp:
        for size in (10_000, 100_000, 1_000_000):
            sample = Path(tmp) / f"head-{size}.txt"
            sample.write_bytes(data[:size].decode("utf-8", "ignore").encode())
            encode_row(f"{size // 1000} KB", model, sample, reference)
        # The markers as training sees them, so that encode meets the pairs
        # that training learned.
        head = data[:1_000_000].decode("utf-8", "ignore")
        head = head.replace("<|im_start|>", "^").replace("<|im_end|>", "^")
        sample = Path(tmp) / "self.txt"
        sample.write_bytes(head.encode())
        subprocess.run(
            [CLI, "train", sample, "train.log"], cwd=tmp, check=True, stdout=subprocess.DEVNULL
        )
        encode_row("1 MB, self", Path(tmp) / "tokenizer", sample, reference)


# --- Side by side: a baseline commit against the working tree -------------

SIDE = ROOT / "build" / "side"
BASELINE = "32cb3e0"

# Run in a child process with one build's directory first on sys.path.
# Prints seconds, merges learned (training) or ids (encode), and the peak
# resident memory above the interpreter's own in kB (VmHWM after importing
# tavrel and loading the starting model, against VmHWM at the end).
CHILD = """
import os, sys, time
build, mode, text, model, out = sys.argv[1:6]
sys.path.insert(0, build)
import tavrel
assert tavrel.__file__.startswith(build), tavrel.__file__
def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
d = tavrel.load_from_file(model)
st = open(text, encoding="utf-8").read() if mode == "encode" else None
base = peak_kb()
sink = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
saved = os.dup(1)
os.dup2(sink, 1)
start = time.perf_counter()
if mode == "train":
    d.train(text, False, "train.log")
    n = 0
else:
    n = len(d.encode(st))
seconds = time.perf_counter() - start
os.dup2(saved, 1)
os.close(sink)
if mode == "train":
    with open(out, "rb") as f:
        n = sum(1 for line in f if line.startswith(b"Token "))
print(seconds, n, peak_kb() - base)
"""


def build_module(source: Path, build: Path) -> Path:
    """Configures and builds the module target of `source` in `build`;
    returns the directory that holds the module."""
    subprocess.run(
        [
            "cmake",
            "-S",
            source,
            "-B",
            build,
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTAVREL_BUILD_MODULE=ON",
            "-DTAVREL_BUILD_TESTS=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", build, "--target", "tavrel"], check=True, stdout=subprocess.DEVNULL
    )
    return build


def baseline_source(rev: str) -> Path:
    """The tree of commit `rev`, extracted once under build/side/."""
    commit = subprocess.run(
        ["git", "-C", ROOT, "rev-parse", "--short", rev], check=True, capture_output=True, text=True
    ).stdout.strip()
    source = SIDE / f"src-{commit}"
    if not (source / "CMakeLists.txt").exists():
        source.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(
            ["git", "-C", ROOT, "archive", "--format=tar", commit], check=True, capture_output=True
        ).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(source)
    return source


def child(
    build: Path, mode: str, text: Path, model: Path, out: str, cwd: str
) -> tuple[float, int, int]:
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(build), mode, str(text), str(model), out],
        cwd=cwd,
        check=True,
        capture_output=True,
        text=True,
    )
    seconds, n, peak = result.stdout.split()
    return float(seconds), int(n), int(peak)


def in_turn(builds: dict[str, Path], round_: int) -> list[tuple[str, Path]]:
    """The builds in the order of this round: baseline first in even rounds,
    current first in odd ones, so that neither always runs on a warmer
    machine."""
    items = list(builds.items())
    return items if round_ % 2 == 0 else items[::-1]


def paired(times: dict[str, list[float]]) -> float:
    """The median of the rounds' baseline / current ratios: two runs seconds
    apart share the machine's state of the moment, which drifts by tens of
    per cent within minutes on a shared machine."""
    return statistics.median(b / c for b, c in zip(times["baseline"], times["current"]))


def side_by_side(corpus: Path, files: list[str], rev: str, runs: int) -> None:
    builds = {
        "baseline": build_module(baseline_source(rev), SIDE / f"build-{rev}"),
        "current": build_module(ROOT, SIDE / "build-current"),
    }
    print(
        f"machine: {os.cpu_count()} cores, {os.uname().machine}, Python {sys.version.split()[0]}; "
        f"baseline {rev}, current = working tree; medians of {runs} alternating runs"
    )
    work = Path(tempfile.mkdtemp(prefix="tavrel-side-"))
    try:
        empty = work / "empty.model"
        empty.write_bytes(bytes(24))
        rows = []
        for name in files:
            text = corpus / name
            if not text.exists():
                print(f"{name}: not found, skipped")
                continue
            times: dict[str, list[float]] = {}
            merges: dict[str, int] = {}
            peaks: dict[str, int] = {}
            for round_ in range(runs):
                for label, build in in_turn(builds, round_):
                    seconds, n, peak = child(build, "train", text, empty, "out.txt", str(work))
                    times.setdefault(label, []).append(seconds)
                    merges[label], peaks[label] = n, max(peak, peaks.get(label, 0))
                    if name == "chat.txt" and label == "baseline":
                        shutil.copy(work / "tokenizer", work / "chat.model")
                for peer, seconds in peers(text, merges["current"]).items():
                    times.setdefault(peer, []).append(seconds)
            rows.append((name, text.stat().st_size, times, merges, peaks))
        print("\ntraining (seconds, medians)")
        print(
            f"{'text':18} {'baseline':>9} {'current':>9} {'speed-up':>9} {'paired':>7} {'merges':>12}"
            f" {'peak B/chunk byte':>18} {'tokenizers':>11} {'sentencepiece':>14}"
        )
        for name, size, times, merges, peaks in rows:
            med = {k: statistics.median(v) for k, v in times.items()}
            chunk = min(size, 3_067_833)
            same = (
                str(merges["current"])
                if merges["current"] == merges["baseline"]
                else f"{merges['baseline']}/{merges['current']}!"
            )
            peer = [
                f"{med[p]:7.3f} ({med[p] / med['current']:.2f}x)" if p in med else "-"
                for p in ("tokenizers", "sentencepiece")
            ]
            print(
                f"{name:18} {med['baseline']:9.3f} {med['current']:9.3f} "
                f"{med['baseline'] / med['current']:8.2f}x {paired(times):6.2f}x {same:>12} "
                f"{peaks['baseline'] * 1000 / chunk:8.1f} ->{peaks['current'] * 1000 / chunk:5.1f}"
                f" {peer[0]:>16} {peer[1]:>16}"
            )
        print(
            "  (paired: the median of the rounds' own baseline / current ratios; peer columns:\n"
            "   their seconds and their time / tavrel's current time)"
        )

        model = work / "chat.model"
        chat = corpus / "chat.txt"
        if model.exists():
            head = chat.read_bytes()[:1_000_000].decode("utf-8", "ignore")
            sample = work / "chat-1mb.txt"
            sample.write_text(head, encoding="utf-8")
            print("\nencode of 1 MB of chat.txt, model trained on chat.txt (seconds, medians)")
            for target, label in (
                ("/dev/null", "descriptor 1 on /dev/null"),
                (str(work / "encode-out.txt"), "descriptor 1 on a regular file"),
            ):
                times = {}
                for round_ in range(runs):
                    for build_label, build in in_turn(builds, round_):
                        seconds, _, _ = child(build, "encode", sample, model, target, str(work))
                        times.setdefault(build_label, []).append(seconds)
                med = {k: statistics.median(v) for k, v in times.items()}
                print(
                    f"  {label:32} baseline {med['baseline']:7.4f}  current {med['current']:7.4f}"
                    f"  speed-up {med['baseline'] / med['current']:5.2f}x"
                    f"  paired {paired(times):5.2f}x"
                )
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    parser.add_argument("--files", default="english.txt,multilingual.txt,chat.txt")
    parser.add_argument("--skip-reference", action="store_true")
    parser.add_argument(
        "--side-by-side",
        action="store_true",
        help="time the module of a baseline commit against the working tree",
    )
    parser.add_argument("--baseline", default=BASELINE)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if args.side_by_side:
        side_by_side(Path(args.corpus), args.files.split(","), args.baseline, args.runs)
        return
    build_cli()
    corpus = Path(args.corpus)
    print(f"machine: {os.cpu_count()} cores, {os.uname().machine}, Python {sys.version.split()[0]}")
    for name in args.files.split(","):
        text = corpus / name
        if not text.exists():
            print(f"{name}: not found, skipped")
            continue
        size = text.stat().st_size
        print(f"\n{name} ({size / MB:.2f} MB)")
        fast_s, merges = train_cli(text, reference=False)
        in_s = input_pass(text)
        print(
            f"  train fast:      {fast_s:8.3f} s  {size / MB / fast_s:7.2f} MB/s  merges {merges}"
        )
        print(
            f"  input pass:      {in_s:8.3f} s  {size / MB / in_s:7.1f} MB/s  "
            f"train / input = {fast_s / in_s:.1f}"
        )
        above = module_peak_above_interpreter(text)
        if above is not None:
            print(
                f"  module peak above interpreter: {above:.1f} MB = "
                f"{above * MB / min(size, 3_067_833):.1f} bytes per chunk byte"
            )
        if not args.skip_reference:
            ref_s, ref_merges = train_cli(text, reference=True)
            same = "same merges" if ref_merges == merges else f"MERGES DIFFER ({ref_merges})"
            print(
                f"  train reference: {ref_s:8.3f} s  ratio reference / fast = {ref_s / fast_s:.1f}x"
                f"  ({same})"
            )
        for peer, seconds in peers(text, merges).items():
            print(f"  {peer:15} {seconds:8.3f} s  ratio {peer} / tavrel = {seconds / fast_s:.2f}x")
        model = Path(tempfile.gettempdir()) / f"bench-{text.stem}.model"
        encode_figures(model, text, reference=not args.skip_reference)


if __name__ == "__main__":
    main()
