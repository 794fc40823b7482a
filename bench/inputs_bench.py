"""`tavrel-corpus encode` on the same documents in every input form.

    python bench/inputs_bench.py [--megabytes 500] [--files 100000] [--runs 3] [--only forms|scaling|files]

Builds, under build/bench-inputs, documents of 1-10 KB cut at line feeds
from the files of ../shared/corpus, repeated to at least --megabytes MB, and
writes them as one plain .txt file, as .jsonl.zst, as .parquet and as a
folder saved by Hugging Face datasets' save_to_disk (the baseline and the
three record forms), and the first --files of them as one .txt file each; the model is trained once by `tavrel-corpus train` on
../shared/corpus. Then, --runs times side by side, it times the whole
command (wall clock, start-up included, its input read once just before so
that it comes from the page cache) with the default (learned) encoding:

- each form with --workers 2, as MB/s of text and as a share of the plain
  .txt file's;
- the many small files against the same text in one file, --workers 2;
- one file with --workers 1 and --workers 2 (the scaling);
- one file with --workers 1 against the bare encoder (`_codec.Encoder`'s
  encode_documents, one thread, in a child process) on the same pieces,
  cut as the command cuts them and normalised beforehand: only the
  encoding calls are timed (`--only bare`);

and prints medians of the wall clock MB/s and of the MB per processor second
(all processes of the run together: on a loaded machine the pipeline's own
cost shows there when wall clock times cannot), with the peak resident
memory of the largest process of each run (the command or a worker:
RUSAGE_CHILDREN's ru_maxrss). Each ratio is of the medians; "paired" is the
median of the ratios within each round, which a slow minute of the machine
moves less. The interpreter's packages are byte-compiled first, as pip
does when it installs them.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus"
WORK = ROOT / "build" / "bench-inputs"


def command() -> Path:
    return Path(sys.executable).with_name("tavrel-corpus")


def documents(megabytes: float) -> list[bytes]:
    """Documents of 1-10 KB, each ending after a line feed."""
    rng = random.Random(1)
    texts = [p.read_bytes() for p in sorted(CORPUS.glob("*.txt"))]
    out: list[bytes] = []
    total = 0
    while total < megabytes * 1e6:
        for text in texts:
            at = 0
            while at < len(text):
                end = text.find(b"\n", at + rng.randint(1000, 10000))
                end = len(text) if end < 0 else end + 1
                out.append(text[at:end])
                total += end - at
                at = end
    return out


def build(megabytes: float, files: int) -> dict[str, Path]:
    folder = WORK / f"{megabytes:g}MB-{files}"
    forms = {
        "txt": folder / "one.txt",
        "jsonl.zst": folder / "records.jsonl.zst",
        "parquet": folder / "records.parquet",
        "save_to_disk": folder / "dataset",
        "files": folder / "files",
        "files-joined": folder / "files-joined.txt",
    }
    if (folder / "done").exists():
        return forms
    import datasets
    import pyarrow
    import pyarrow.parquet
    import zstandard

    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    docs = documents(megabytes)
    with forms["txt"].open("wb") as f:
        for d in docs:
            f.write(d)
    with (
        forms["jsonl.zst"].open("wb") as raw,
        zstandard.ZstdCompressor(level=3).stream_writer(raw) as f,
    ):
        for d in docs:
            f.write(json.dumps({"text": d.decode("utf-8", "replace")}).encode() + b"\n")
    table = pyarrow.table({"text": [d.decode("utf-8", "replace") for d in docs]})
    pyarrow.parquet.write_table(table, forms["parquet"], row_group_size=10_000)
    # Shards of datasets' default size bound (500 MB), its record batches
    # of 1,000 rows.
    datasets.Dataset(table).save_to_disk(str(forms["save_to_disk"]), max_shard_size="500MB")
    forms["files"].mkdir()
    with forms["files-joined"].open("wb") as joined:
        for k, d in enumerate(docs[:files]):
            sub = forms["files"] / f"{k // 1000:03d}"
            sub.mkdir(exist_ok=True)
            (sub / f"{k:06d}.txt").write_bytes(d)
            joined.write(d)
    (folder / "done").touch()
    return forms


def train_model() -> Path:
    model = WORK / "model" / "tokenizer"
    if not model.exists():
        shutil.rmtree(model.parent, ignore_errors=True)
        subprocess.run(
            [command(), "train", CORPUS, "--out", model.parent],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    return model


def compile_packages() -> None:
    """Byte-compiles the interpreter's packages, as pip does when it installs
    them: with PYTHONDONTWRITEBYTECODE set, or packages installed with
    --no-compile, every run and every worker would compile what it imports
    (pyarrow's Python modules alone cost the command 0.4 s)."""
    subprocess.run(
        [sys.executable, "-m", "compileall", "-q", "-j", "0", sysconfig.get_paths()["purelib"]],
        check=False,
        stdout=subprocess.DEVNULL,
    )


def warm(source: Path) -> None:
    """Reads `source` (a file, or every file under a folder), so that the
    run after it reads from the page cache: this machine's cache gives
    memory back between runs, and a run that found half its input on disk
    took seconds more."""
    for path in [source] if source.is_file() else sorted(source.rglob("*")):
        if path.is_file():
            with path.open("rb") as f:
                while f.read(1 << 20):
                    pass


def encode(
    model: Path, source: Path, *how: str, program: Path | None = None
) -> tuple[float, int, float, float]:
    """Wall seconds, text bytes, peak RSS (MB) and processor seconds (all
    processes) of one run of `program` (this interpreter's tavrel-corpus by
    default), measured in a fresh child so that the usage covers this run
    alone."""
    out = WORK / "ids"
    shutil.rmtree(out, ignore_errors=True)
    warm(model)
    warm(source)
    probe = (
        "import resource, subprocess, sys, time\n"
        "start = time.perf_counter()\n"
        "subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL,"
        " stderr=subprocess.DEVNULL)\n"
        "usage = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
        "print(time.perf_counter() - start, usage.ru_maxrss, usage.ru_utime + usage.ru_stime)\n"
    )
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            probe,
            str(program or command()),
            "encode",
            str(model),
            str(source),
            "--out",
            str(out),
            *how,
        ],
        check=True,
        capture_output=True,
        text=True,
    )
    seconds, rss_kb, cpu = result.stdout.split()
    text = json.loads((out / "manifest.json").read_text())["text_bytes"]
    shutil.rmtree(out)
    return float(seconds), int(text), int(rss_kb) / 1000, float(cpu)


BARE = """
import sys, time
from itertools import accumulate
from pathlib import Path
from tavrel_corpus import _codec
from tavrel_corpus.io.inputs import iter_inputs
from tavrel_corpus.pipeline.options import EncodeOptions, resolve_marks
from tavrel_corpus.pipeline.plan import document_cut, plan_pieces
from tavrel_corpus.tokenizer.model import read_model

model = read_model(Path(sys.argv[1]))
options = EncodeOptions(piece_bytes=1 << 18, shard_tokens=1 << 30)
kept = len(resolve_marks(model, options).markers)
cut = None if kept == 1 else document_cut(model.data, "learned", kept == 2)
pieces = list(plan_pieces(iter_inputs([sys.argv[2]]), options, cut))
work = []
for piece in pieces:
    texts = [_codec.normalise(segment.data) for segment in piece.segments]
    work.append(("".join(texts), list(accumulate(map(len, texts)))))
for text, _ in work:
    text.encode()  # the UTF-8 form, which CPython keeps with the str
encoder = _codec.Encoder(model.data)
cpu, wall = time.process_time(), time.perf_counter()
for text, ends in work:
    encoder.encode_documents(text, ends)
print(time.perf_counter() - wall, sum(p.size for p in pieces), time.process_time() - cpu)
"""


def bare(model: Path, source: Path) -> tuple[float, int, float, float]:
    """Wall seconds, text bytes, 0 (no peak) and processor seconds of the
    bare encoder on the pieces of `source`, one thread (BARE)."""
    result = subprocess.run(
        [sys.executable, "-c", BARE, str(model), str(source)],
        check=True,
        capture_output=True,
        text=True,
    )
    seconds, text, cpu = result.stdout.split()
    return float(seconds), int(text), 0.0, float(cpu)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--megabytes", type=float, default=500)
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument(
        "--only",
        choices=["forms", "scaling", "files", "bare"],
        action="append",
        help="run only these comparisons (repeatable); all by default",
    )
    arguments = parser.parse_args()
    if not CORPUS.is_dir():
        sys.exit(f"needs {CORPUS}")
    compile_packages()
    forms = build(arguments.megabytes, arguments.files)
    files = sum(1 for _ in forms["files"].rglob("*.txt"))  # fewer than --files if text runs out
    model = train_model()
    only = set(arguments.only or ["forms", "scaling", "files", "bare"])
    cases = [
        ("txt, 2 workers", forms["txt"], "2", {"forms", "scaling"}),
        ("jsonl.zst, 2 workers", forms["jsonl.zst"], "2", {"forms"}),
        ("parquet, 2 workers", forms["parquet"], "2", {"forms"}),
        ("save_to_disk, 2 workers", forms["save_to_disk"], "2", {"forms"}),
        ("txt, 1 worker", forms["txt"], "1", {"scaling", "bare"}),
        ("bare encoder, one thread", forms["txt"], "bare", {"bare"}),
        (f"{files:,} files, 2 workers", forms["files"], "2", {"files"}),
        ("the same text in one file, 2 workers", forms["files-joined"], "2", {"files"}),
    ]
    cases = [case for case in cases if case[3] & only]
    times: dict[str, list[float]] = {name: [] for name, _, _, _ in cases}
    texts: dict[str, int] = {}
    peaks: dict[str, float] = {}
    cpus: dict[str, list[float]] = {name: [] for name, _, _, _ in cases}
    for _ in range(arguments.runs):
        for name, source, workers, _ in cases:
            seconds, text, rss, cpu = (
                bare(model, source)
                if workers == "bare"
                else encode(model, source, "--workers", workers)
            )
            times[name].append(seconds)
            cpus[name].append(cpu)
            texts[name] = text
            peaks[name] = max(peaks.get(name, 0.0), rss)
    speed = {name: texts[name] / statistics.median(times[name]) / 1e6 for name in times}
    base = {
        "jsonl.zst, 2 workers": "txt, 2 workers",
        "parquet, 2 workers": "txt, 2 workers",
        "save_to_disk, 2 workers": "txt, 2 workers",
        "txt, 2 workers": "txt, 1 worker",
        f"{files:,} files, 2 workers": "the same text in one file, 2 workers",
    }
    if "bare encoder, one thread" in times:
        base["txt, 1 worker"] = "bare encoder, one thread"
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    def paired(name: str) -> str:
        """The median of the MB/s ratios within each round: two cases of one
        round share the machine's speed of that minute, which moves by
        10-30 % from one minute to the next."""
        other = base.get(name)
        if other not in times:
            return ""
        ratios = [b / a * texts[name] / texts[other] for a, b in zip(times[name], times[other])]
        return f"{statistics.median(ratios):.2f}"

    print(
        f"{'how':<38} {'MB':>6} {'s':>7} {'MB/s':>6} {'ratio':>30} {'paired':>6}"
        f" {'MB/CPU-s':>8} {'ratio':>6} {'peak RSS MB':>11}"
    )
    for name in times:
        ratio = (
            f"{speed[name] / speed[base[name]]:.2f} of {base[name].split(',')[0]}"
            if base.get(name) in speed
            else ""
        )
        if name == "txt, 2 workers" and "txt, 1 worker" in speed:
            ratio = f"{speed[name] / speed['txt, 1 worker']:.2f}x 1 worker"
        per_cpu = texts[name] / statistics.median(cpus[name]) / 1e6
        cpu_ratio = ""
        if base.get(name) in speed:
            cpu_ratio = (
                f"{per_cpu / (texts[base[name]] / statistics.median(cpus[base[name]]) / 1e6):.2f}"
            )
        print(
            f"{name:<38} {texts[name] / 1e6:>6.1f} {statistics.median(times[name]):>7.2f}"
            f" {speed[name]:>6.2f} {ratio:>30} {paired(name):>6} {per_cpu:>8.2f} {cpu_ratio:>6}"
            f" {peaks[name]:>11.0f}"
        )


if __name__ == "__main__":
    main()
