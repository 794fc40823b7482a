"""`tavrel-corpus encode` from and to an S3 API server on loopback, against
the same run on local disk.

    python bench/s3_bench.py [--megabytes 20] [--runs 3] [--workers 2]

Builds, under build/bench-s3, a corpus of the files of ../shared/corpus
joined and repeated to at least --megabytes MB, cut at line feeds into
files of about 4 MB (longer than a piece: read as streams), and a model
trained by `tavrel-corpus train` on its first 2 MB. Starts moto's S3 server
(`moto.server.ThreadedMotoServer`, in this process, objects in memory) on
127.0.0.1 and uploads the corpus. Then, --runs times side by side, it times
(wall clock, whole command) `encode` of the local folder into a local
folder, and of the bucket's prefix into another prefix, checks that both
wrote the same ids, and prints the median MB/s of each, their ratio, the
peak RSS of the largest process of each command (the command or one of
its workers), and the processor seconds of the server (this process's
own, which does nothing else while a command runs) a run from and to S3.
The server shares the machine and serves from Python: the ratio is a
floor for a store that runs elsewhere.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT.parent / "shared" / "corpus"
WORK = ROOT / "build" / "bench-s3"
FILE_BYTES = 4 << 20

# Runs the command as its child and prints the peak RSS (kB) of the
# largest of its processes: RUSAGE_CHILDREN covers the workers it waited for.
MEASURED = """
import resource, subprocess, sys
result = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(result.returncode)
"""


def make_corpus(megabytes: int) -> Path:
    folder = WORK / f"corpus-{megabytes}"
    if folder.is_dir():
        return folder
    text = b"".join(p.read_bytes() for p in sorted(CORPUS.glob("*.txt")))
    while len(text) < megabytes << 20:
        text += text
    text = text[: megabytes << 20]
    folder.mkdir(parents=True)
    at, number = 0, 0
    while at < len(text):
        end = text.find(b"\n", at + FILE_BYTES)
        end = len(text) if end < 0 else end + 1
        (folder / f"part-{number:04d}.txt").write_bytes(text[at:end])
        at, number = end, number + 1
    return folder


def make_model(corpus: Path) -> Path:
    model = WORK / "model" / "tokenizer"
    if model.exists():
        return model
    sample = WORK / "sample.txt"
    with open(sorted(corpus.iterdir())[0], "rb") as f:
        sample.write_bytes(f.read(2 << 20))
    shutil.rmtree(WORK / "model", ignore_errors=True)
    subprocess.run(
        [sys.executable, "-m", "tavrel_corpus", "train", str(sample), "--out", str(WORK / "model")],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return model


def own_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def timed(command: list[str]) -> tuple[float, float]:
    """Wall seconds and peak RSS (MB) of the largest process of `command`."""
    began = time.monotonic()
    result = subprocess.run(
        [sys.executable, "-c", MEASURED, *command], capture_output=True, text=True, check=True
    )
    return time.monotonic() - began, int(result.stdout.split()[-1]) / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    arguments = parser.parse_args()

    import s3fs
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # a line per request

    corpus = make_corpus(arguments.megabytes)
    model = make_model(corpus)
    size = sum(p.stat().st_size for p in corpus.iterdir())
    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    endpoint = f"http://127.0.0.1:{port}"
    os.environ.update(
        AWS_ACCESS_KEY_ID="bench",
        AWS_SECRET_ACCESS_KEY="bench",
        AWS_DEFAULT_REGION="us-east-1",
        FSSPEC_S3_ENDPOINT_URL=endpoint,
    )
    fs = s3fs.S3FileSystem(client_kwargs={"endpoint_url": endpoint})
    fs.mkdir("bench")
    fs.put(str(corpus) + "/", "bench/corpus/", recursive=True)
    encode = [sys.executable, "-m", "tavrel_corpus", "encode", str(model)]
    workers = ["--workers", str(arguments.workers)]
    local_seconds, s3_seconds, local_rss, s3_rss, server_cpu = [], [], [], [], []
    try:
        for run in range(arguments.runs):
            out = WORK / "ids"
            shutil.rmtree(out, ignore_errors=True)
            seconds, rss = timed([*encode, str(corpus), "--out", str(out), *workers])
            local_seconds.append(seconds)
            local_rss.append(rss)
            prefix = f"bench/ids-{run}"
            before = own_cpu()
            seconds, rss = timed(
                [*encode, "s3://bench/corpus", "--out", f"s3://{prefix}", *workers]
            )
            server_cpu.append(own_cpu() - before)
            s3_seconds.append(seconds)
            s3_rss.append(rss)
            manifest = json.loads((out / "manifest.json").read_text())
            for shard in manifest["shards"]:
                for name in shard["files"]:
                    assert fs.cat_file(f"{prefix}/{name}") == (out / name).read_bytes(), name
            fs.rm(prefix, recursive=True)
    finally:
        server.stop()
    mb = size / 1e6
    local_rate = mb / statistics.median(local_seconds)
    s3_rate = mb / statistics.median(s3_seconds)
    print(
        f"{mb:.1f} MB in {len(list(corpus.iterdir()))} files, {arguments.workers} workers, "
        f"{arguments.runs} runs (median); same ids: yes"
    )
    print(f"{'run':<22} {'MB/s':>7} {'peak RSS MB':>12}")
    print(f"{'local disk':<22} {local_rate:>7.2f} {max(local_rss):>12.0f}")
    print(f"{'loopback S3 (moto)':<22} {s3_rate:>7.2f} {max(s3_rss):>12.0f}")
    print(f"ratio S3 / local: {s3_rate / local_rate:.2f}")
    print(
        f"the server's processor time a run from and to S3: {statistics.median(server_cpu):.2f} s"
        f" (of {statistics.median(s3_seconds):.2f} s)"
    )


if __name__ == "__main__":
    main()
