"""The learned encoder (tavrel_corpus._codec) against Data.encode and
SentencePiece: ids per MB and MB/s, on a held-out 1 MB slice of each corpus
file with a model trained on the rest of that file.

    python bench/learned.py [--corpus DIR] [--runs N] [--encodes K] [--files a.txt,b.txt]
    python bench/learned.py --baseline REV [--runs N] [--files ...]

For each file: the last 1 MB (from a line start) is held out and the rest
trained on with Data.train. Printed per file: ids per MB of the learned
encoder, of Data.encode and of SentencePiece BPE trained on the same text
with as many merges (when installed; it encodes line by line and its ids
hold no line feeds, so the comparable figure adds one per line feed); MB/s
of the learned encoder in one thread and in two threads sharing it (each
thread encoding the slice --encodes times, so that the time of starting and
joining the threads does not weigh on a single 1 MB encode), and of
Data.encode with descriptor 1 on /dev/null. Times are medians of --runs
side-by-side rounds. Prints figures and ratios; asserts nothing.

With --baseline REV it builds the two modules (Release) from commit REV and
from the working tree, as bench/bench.py --side-by-side does, and times each
build in child processes, alternating baseline and current in every round:
MB/s of the learned encoder in one thread and in two threads sharing it, and
of Data.encode (descriptor 1 on /dev/null) on the held-out slice, each the
best of three in a round; the learned encoder's time per byte on adversarial
texts of the slice's size (one cluster repeated, a period of seven clusters,
the model's longest tokens back to back, clusters the model does not know)
against its time per byte on the slice; medians of --runs rounds, and the
ratios of current to baseline. Beside them, where installed: tiktoken's
encode_ordinary with ranks that rustbpe trains on the same text with as many
ids, in MB/s of one thread and ids per MB.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MB = 1_000_000


class Stdout:
    """Descriptor 1 on /dev/null while inside (Data.encode and Data.train
    print there)."""

    def __enter__(self) -> None:
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc: object) -> None:
        os.dup2(self.saved, 1)
        os.close(self.saved)


def split(path: Path, work: Path) -> tuple[Path, str]:
    """The file less its last MB (written to work), and that MB as text."""
    data = path.read_bytes()
    cut = data.index(b"\n", len(data) - MB) + 1
    train = work / f"{path.stem}.train.txt"
    train.write_bytes(data[:cut])
    return train, data[cut : cut + MB].decode("utf-8", "replace")


def train(text: Path, work: Path) -> Path:
    import tavrel

    folder = work / text.stem
    folder.mkdir()
    (folder / "empty").write_bytes(bytes(24))
    old = os.getcwd()
    os.chdir(folder)
    try:
        with Stdout():
            tavrel.load_from_file("empty").train(str(text), False, "train.log")
    finally:
        os.chdir(old)
    return folder / "tokenizer"


def sentencepiece_ids(train_text: Path, merges: int, slice_text: str, work: Path) -> int | None:
    """Ids of the slice, line by line (SentencePiece takes a line as a
    sentence; its ids hold no line feeds), with BPE trained on the same text
    with as many merges."""
    try:
        import sentencepiece as spm
    except ImportError:
        return None
    chars = len(set(train_text.read_text("utf-8", "replace")))
    prefix = work / f"{train_text.stem}.spm"
    spm.SentencePieceTrainer.train(
        input=str(train_text),
        model_prefix=str(prefix),
        model_type="bpe",
        vocab_size=chars + merges,
        character_coverage=1.0,
        hard_vocab_limit=False,
        max_sentence_length=1 << 20,
        minloglevel=2,
        num_threads=1,
        input_sentence_size=0,
    )
    sp = spm.SentencePieceProcessor(model_file=f"{prefix}.model")
    return sum(len(ids) for ids in sp.encode(slice_text.split("\n")))


def seconds(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def two_threads(encoder, text: str, encodes: int) -> float:
    ready = threading.Barrier(3)

    def work() -> None:
        ready.wait()
        for _ in range(encodes):
            encoder.encode(text)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    start = time.perf_counter()
    ready.wait()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def bench_file(path: Path, runs: int, encodes: int, work: Path) -> None:
    import tavrel
    from tavrel_corpus import _codec

    train_text, text = split(path, work)
    model = train(train_text, work)
    learned = _codec.Encoder.from_file(model)
    exact = tavrel.load_from_file(str(model))
    size = len(text.encode()) / MB

    learned_ids = len(learned.encode(text))
    with Stdout():
        exact_ids = len(exact.encode(text))
    spm_ids = sentencepiece_ids(train_text, learned.merges, text, work)

    one, two, slow = [], [], []
    for _ in range(runs):
        one.append(seconds(lambda: [learned.encode(text) for _ in range(encodes)]) / encodes)
        two.append(two_threads(learned, text, encodes) / encodes)
        with Stdout():
            slow.append(seconds(lambda: exact.encode(text)))
    one_s, two_s, exact_s = (statistics.median(t) for t in (one, two, slow))

    lines = text.count("\n")
    print(f"{path.name}: {learned.merges} merges, held-out slice {size:.2f} MB, {lines} lines")
    print(
        f"  ids per MB   learned {learned_ids / size / 1000:7.0f} k   "
        f"Data.encode {exact_ids / size / 1000:7.0f} k ({exact_ids / learned_ids:.2f}x learned)"
        + (
            f"   SentencePiece {spm_ids / size / 1000:7.0f} k, with line feeds "
            f"{(spm_ids + lines) / size / 1000:.0f} k ({(spm_ids + lines) / learned_ids:.2f}x "
            "learned)"
            if spm_ids
            else ""
        )
    )
    print(
        f"  MB/s         learned 1 thread {size / one_s:6.1f}   2 threads {2 * size / two_s:6.1f} "
        f"({one_s * 2 / two_s:.2f}x)   Data.encode {size / exact_s:6.1f} "
        f"(learned {exact_s / one_s:.2f}x)"
    )
    sys.stdout.flush()


# Run in a child process with one build's directory first on sys.path.
# Prints, as JSON: the best seconds of three encodes of each text by the
# learned encoder, of two threads each encoding the first text twice, of
# Data.encode on the first text, and the ids of each text.
CHILD = """
import json, os, sys, threading, time
build, model = sys.argv[1:3]
texts = [open(path, encoding="utf-8").read() for path in sys.argv[3:]]
sys.path.insert(0, build)
import tavrel, _codec
assert _codec.__file__.startswith(build), _codec.__file__
learned = _codec.Encoder.from_file(model)
exact = tavrel.load_from_file(model)
def best(run):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)
def two_threads():
    def work():
        for _ in range(2):
            learned.encode(texts[0])
    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
# Data.encode first: timed after the learned encodes, it ran at 47 or 78 MB/s
# on the same text as their blocks left malloc's thresholds one way or the
# other.
sys.stdout.flush()
saved = os.dup(1)
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
slow = best(lambda: exact.encode(texts[0]))
os.dup2(saved, 1)
one = [best(lambda: learned.encode(text)) for text in texts]
two = best(two_threads)
print(json.dumps({"one": one, "two": two, "exact": slow,
                  "ids": [len(learned.encode(text)) for text in texts]}))
"""


def adversarial_texts(model: Path, text: str) -> dict[str, str]:
    """Texts of about the slice's size that push the encoder's worst cases:
    one cluster over and over, a short period, the model's longest tokens
    back to back, and clusters the model does not know."""
    from tavrel_corpus import _codec

    size = len(text.encode())
    learned = _codec.Encoder.from_file(model)

    def fill(unit: str) -> str:
        return unit * max(1, size // max(1, len(unit.encode())))

    spellings = []
    for i in range(65536):
        try:
            spellings.append(learned.decode([i]))
        except Exception:
            continue
    longest = sorted(spellings, key=len, reverse=True)[:64]
    common = max(set(text), key=text.count)
    return {
        f"run of {common!r}": fill(common),
        "period 7": fill(text[:7]),
        "longest tokens": fill("".join(longest)),
        "unknown clusters": fill(
            "".join(chr(0x4E00 + i) for i in range(0, 2000, 7) if chr(0x4E00 + i) not in text)
        ),
    }


def peers(train_text: Path, vocab: int, text: str, runs: int) -> None:
    """tiktoken's encode_ordinary and bpe-openai on ranks that rustbpe trains
    with `vocab` ids on the same text, where they are installed: MB/s of one
    thread and ids per MB."""
    try:
        import rustbpe
        import tiktoken
    except ImportError:
        print("  peers: rustbpe and tiktoken not installed, skipped")
        return
    size = len(text.encode()) / MB
    tokenizer = rustbpe.Tokenizer()
    lines = train_text.read_text("utf-8", "replace").splitlines(keepends=True)
    tokenizer.train_from_iterator(iter(lines), max(256, vocab))
    ranks = {bytes(piece): rank for piece, rank in tokenizer.get_mergeable_ranks()}
    pattern = tokenizer.get_pattern()
    encoding = tiktoken.Encoding("peer", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
    times = [seconds(lambda: encoding.encode_ordinary(text)) for _ in range(runs)]
    ids = len(encoding.encode_ordinary(text))
    print(
        f"  tiktoken (rustbpe ranks, {len(ranks)} ids)  {size / statistics.median(times):6.1f} MB/s"
        f"   {ids / size / 1000:.0f} k ids per MB"
    )
    try:
        import bpe_openai
    except ImportError:
        print("  bpe-openai: not installed, skipped")
        return
    print(
        f"  bpe-openai: installed ({getattr(bpe_openai, '__version__', '?')}); "
        "loading custom ranks not wired"
    )


def build_modules(source: Path, build: Path) -> Path:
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
        ["cmake", "--build", build, "--target", "tavrel", "_codec"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return build


def side_by_side(corpus: Path, files: list[str], rev: str, runs: int) -> None:
    sys.path.insert(0, str(ROOT / "bench"))
    from bench import SIDE, baseline_source

    builds = {
        "baseline": build_modules(baseline_source(rev), SIDE / f"build-{rev}"),
        "current": build_modules(ROOT, SIDE / "build-current"),
    }
    sys.path.insert(0, str(builds["current"]))
    print(
        f"machine: {os.cpu_count()} cores, Python {sys.version.split()[0]}; baseline {rev}, "
        f"current = working tree; medians of {runs} alternating rounds, each the best of 3"
    )
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for name in files:
            path = corpus / name
            if not path.exists():
                print(f"{name}: not found in {corpus}, skipped")
                continue
            train_text, text = split(path, work)
            model = train(train_text, work)
            texts = {"held-out slice": text, **adversarial_texts(model, text)}
            paths = []
            for i, body in enumerate(texts.values()):
                paths.append(work / f"{path.stem}.{i}.txt")
                paths[-1].write_text(body, encoding="utf-8")
            sizes = [len(body.encode()) / MB for body in texts.values()]
            rounds: dict[str, list[dict]] = {key: [] for key in builds}
            for _ in range(runs):
                for key, build in builds.items():
                    out = subprocess.run(
                        [sys.executable, "-c", CHILD, str(build), str(model), *map(str, paths)],
                        check=True,
                        capture_output=True,
                        text=True,
                    ).stdout
                    rounds[key].append(json.loads(out))
            median = {
                key: {
                    "one": [
                        statistics.median(r["one"][i] for r in rounds[key])
                        for i in range(len(paths))
                    ],
                    "two": statistics.median(r["two"] for r in rounds[key]),
                    "exact": statistics.median(r["exact"] for r in rounds[key]),
                }
                for key in builds
            }
            ids = {key: rounds[key][-1]["ids"] for key in builds}
            same = "same ids" if ids["baseline"] == ids["current"] else "IDS DIFFER"
            print(f"{name}: slice {sizes[0]:.2f} MB, {ids['current'][0]} ids ({same} on all texts)")
            for key in builds:
                m = median[key]
                print(
                    f"  {key:8}  learned 1 thread {sizes[0] / m['one'][0]:6.1f} MB/s   "
                    f"2 threads {4 * sizes[0] / m['two']:6.1f} MB/s "
                    f"({4 * m['one'][0] / m['two']:.2f}x)   "
                    f"Data.encode {sizes[0] / m['exact']:6.1f} MB/s"
                )
            for i, label in enumerate(texts):
                if i == 0:
                    continue
                per_byte = {
                    key: median[key]["one"][i] / sizes[i] / (median[key]["one"][0] / sizes[0])
                    for key in builds
                }
                print(
                    f"  {label:24} {sizes[i]:.2f} MB: time per byte / slice's: "
                    f"current {per_byte['current']:.2f}x, baseline {per_byte['baseline']:.2f}x"
                )
            ratio = median["baseline"]["one"][0] / median["current"]["one"][0]
            print(f"  learned current / baseline, 1 thread: {ratio:.2f}x")
            from tavrel_corpus import _codec

            peers(train_text, _codec.Encoder.from_file(model).merges + 256, text, runs)
            sys.stdout.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", default="english.txt,chat.txt,multilingual.txt")
    parser.add_argument(
        "--encodes",
        type=int,
        default=5,
        help="encodes per thread in each timing of the learned encoder",
    )
    parser.add_argument(
        "--baseline", metavar="REV", help="time the build of commit REV against the working tree"
    )
    args = parser.parse_args()
    if args.baseline:
        side_by_side(args.corpus, args.files.split(","), args.baseline, args.runs)
        return
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.files.split(","):
            path = args.corpus / name
            if not path.exists():
                print(f"{name}: not found in {args.corpus}, skipped")
                continue
            bench_file(path, args.runs, args.encodes, Path(tmp))


if __name__ == "__main__":
    main()
