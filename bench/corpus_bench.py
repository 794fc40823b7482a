"""Throughput of `tavrel-corpus encode` against bare `Data.encode`.

    python bench/corpus_bench.py [--megabytes 100] [--runs 3] [--piece-bytes N]
    python bench/corpus_bench.py --piece-sizes [--megabytes 20]

Builds, under build/bench-corpus, a corpus of the files of ../shared/corpus
joined and repeated to at least --megabytes MB, cut into pieces of
--piece-bytes at line feeds, one text file (one document) each, so that the
command encodes the pieces bare encodes (the exact encoding keeps a
document whole, whatever its size), and a model trained by
`tavrel-corpus train` on ../shared/corpus once. Then, --runs times side by
side, it times (wall clock, whole command, start-up included):

- bare: `Data.encode` on the same pieces in one process, the pieces already
  cut and normalised in memory, descriptor 1 on /dev/null (the baseline);
- `tavrel-corpus encode --encoding exact` (the ids of `Data.encode`, computed
  in the workers by `tavrel_corpus._codec.ExactEncoder`)
  with `--workers 1` and `--workers 2`, and with `--scheduler` on a Dask
  LocalCluster of two worker processes with one thread each, started once
  beforehand;
- `--workers 2 --encoding learned`, the compressing encoder, for comparison;

and prints the median MB/s of each and its ratio to bare and to one worker;
and the processor time each took, all its processes together (for bare,
the encode calls only; for Dask, the command only, the cluster's workers
being no children of it): on a loaded machine this shows the pipeline's own
cost when wall clock times cannot.

--piece-sizes instead times bare `Data.encode` (processor time) for several
piece sizes on the first --megabytes MB of each corpus file, with the ids per
byte each gives: the measurement behind the default --piece-bytes.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus"
WORK = ROOT / "build" / "bench-corpus"
PIECE_SIZES = [16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20]

# Runs in a child: bare Data.encode over pieces prepared in memory.
BARE = """
import os, sys, time
import tavrel
from tavrel_corpus import normalise
from tavrel_corpus.io.cuts import cut_pieces
model, path, piece_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = tavrel.load_from_file(model)
with open(path, "rb") as f:
    cuts = list(cut_pieces(f, os.path.getsize(path), piece_bytes))
    texts = []
    for offset, length in cuts:
        f.seek(offset)
        texts.append(normalise(f.read(length)))
null = os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
wall, cpu, ids = time.perf_counter(), time.process_time(), 0
for text in texts:
    ids += len(data.encode(text))
print(time.perf_counter() - wall, time.process_time() - cpu, ids, file=sys.stderr)
"""

CLUSTER = """
import sys
from distributed import LocalCluster
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None) as cluster:
        print(cluster.scheduler_address, flush=True)
        sys.stdin.read()
"""


def command(name: str) -> Path:
    return Path(sys.executable).with_name(name)


def build_corpus(megabytes: float) -> Path:
    target = WORK / f"corpus-{megabytes:g}MB.txt"
    if target.exists():
        return target
    files = sorted(CORPUS.glob("*.txt"))
    block = b"".join(p.read_bytes().rstrip(b"\n") + b"\n" for p in files)
    copies = -(-int(megabytes * 1e6) // len(block))
    WORK.mkdir(parents=True, exist_ok=True)
    partial = target.with_suffix(".partial")
    with partial.open("wb") as out:
        for _ in range(copies):
            out.write(block)
    partial.rename(target)
    return target


def split_corpus(corpus: Path, piece_bytes: int) -> Path:
    """The pieces bare encodes, as one text file each."""
    from tavrel_corpus.io.cuts import cut_pieces

    target = corpus.with_name(f"{corpus.stem}-pieces-{piece_bytes}")
    if target.is_dir():
        return target
    partial = target.with_suffix(".partial")
    shutil.rmtree(partial, ignore_errors=True)
    partial.mkdir()
    with corpus.open("rb") as f:
        for k, (offset, length) in enumerate(cut_pieces(f, corpus.stat().st_size, piece_bytes)):
            f.seek(offset)
            (partial / f"{k:06d}.txt").write_bytes(f.read(length))
    partial.rename(target)
    return target


def train_model() -> Path:
    model = WORK / "model" / "tokenizer"
    if not model.exists():
        shutil.rmtree(model.parent, ignore_errors=True)
        subprocess.run(
            [command("tavrel-corpus"), "train", CORPUS, "--out", model.parent],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    return model


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def bare(model: Path, corpus: Path, piece_bytes: int) -> tuple[float, float, int]:
    """Wall seconds, processor seconds and ids of bare Data.encode."""
    result = subprocess.run(
        [sys.executable, "-c", BARE, model, corpus, str(piece_bytes)],
        check=True,
        capture_output=True,
        text=True,
    )
    wall, cpu, ids = result.stderr.split()
    return float(wall), float(cpu), int(ids)


def encode(model: Path, corpus: Path, piece_bytes: int, *how: str) -> tuple[float, float]:
    """Wall seconds and processor seconds of the command and its workers."""
    out = WORK / "ids"
    shutil.rmtree(out, ignore_errors=True)
    cpu = children_cpu()
    start = time.perf_counter()
    subprocess.run(
        [
            command("tavrel-corpus"),
            "encode",
            model,
            corpus,
            "--out",
            out,
            "--piece-bytes",
            str(piece_bytes),
            "--encoding",
            "exact",
            *how,
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    seconds = time.perf_counter() - start
    shutil.rmtree(out)
    return seconds, children_cpu() - cpu


def throughput(arguments: argparse.Namespace) -> None:
    corpus, model = build_corpus(arguments.megabytes), train_model()
    size = corpus.stat().st_size
    pieces = split_corpus(corpus, arguments.piece_bytes)
    load = os.getloadavg()[0]
    cluster = subprocess.Popen(
        [sys.executable, "-c", CLUSTER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert cluster.stdin is not None and cluster.stdout is not None
    address = cluster.stdout.readline().strip()
    ways = {
        "bare Data.encode, one process": lambda: bare(model, corpus, arguments.piece_bytes)[:2],
        "--workers 1": lambda: encode(model, pieces, arguments.piece_bytes, "--workers", "1"),
        "--workers 2": lambda: encode(model, pieces, arguments.piece_bytes, "--workers", "2"),
        "Dask LocalCluster, 2 workers": lambda: encode(
            model, pieces, arguments.piece_bytes, "--scheduler", address
        ),
        "--workers 2 --encoding learned": lambda: encode(
            model, pieces, arguments.piece_bytes, "--workers", "2", "--encoding", "learned"
        ),
    }
    seconds: dict[str, list[float]] = {name: [] for name in ways}
    cpu: dict[str, list[float]] = {name: [] for name in ways}
    try:
        for run in range(arguments.runs):
            for name, way in ways.items():
                wall, processor = way()
                seconds[name].append(wall)
                cpu[name].append(processor)
                print(
                    f"run {run + 1}: {name}: {wall:.2f} s, processor {processor:.2f} s",
                    file=sys.stderr,
                )
    finally:
        cluster.stdin.close()
        cluster.wait()
        cluster.stdout.close()
    medians = {name: statistics.median(s) for name, s in seconds.items()}
    ways_base = "bare Data.encode, one process"
    base, one = medians["bare Data.encode, one process"], medians["--workers 1"]
    cpu_medians = {name: statistics.median(s) for name, s in cpu.items()}
    print(
        f"{size / 1e6:.1f} MB ({corpus.name}), --piece-bytes {arguments.piece_bytes}, "
        f"median of {arguments.runs} runs, load average before: {load:.1f}\n"
    )
    print("| how | s | MB/s | / bare | / --workers 1 | processor s | / bare |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, s in medians.items():
        print(
            f"| {name} | {s:.1f} | {size / s / 1e6:.2f} | {base / s:.2f}× | {one / s:.2f}× "
            f"| {cpu_medians[name]:.1f} | {cpu_medians[name] / cpu_medians[ways_base]:.2f}× |"
        )


def piece_sizes(arguments: argparse.Namespace) -> None:
    model = train_model()
    print("| text | piece bytes | MB/s (processor time) | ids per byte |")
    print("|---|---:|---:|---:|")
    for source in sorted(CORPUS.glob("*.txt")):
        sample = WORK / f"sample-{source.name}"
        WORK.mkdir(parents=True, exist_ok=True)
        with source.open("rb") as f:
            sample.write_bytes(f.read(int(arguments.megabytes * 1e6)))
        size = sample.stat().st_size
        for piece_bytes in PIECE_SIZES:
            cpu = statistics.median(
                bare(model, sample, piece_bytes)[1] for _ in range(arguments.runs)
            )
            ids = bare(model, sample, piece_bytes)[2]
            print(
                f"| {source.name} | {piece_bytes:,} | {size / cpu / 1e6:.2f} | {ids / size:.3f} |",
                flush=True,
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--megabytes", type=float, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--piece-bytes", type=int, default=1 << 18)
    parser.add_argument("--piece-sizes", action="store_true")
    arguments = parser.parse_args()
    if not CORPUS.is_dir():
        sys.exit(f"no corpus at {CORPUS}")
    piece_sizes(arguments) if arguments.piece_sizes else throughput(arguments)


if __name__ == "__main__":
    main()
