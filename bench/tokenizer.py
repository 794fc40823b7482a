"""The public tokenizer side by side with tiktoken, and the transformers
adapter against the bare tokenizer.

    python bench/tokenizer.py [--corpus ../shared/corpus] [--train-bytes 2000000]
                              [--lines 10000] [--runs 5]

Trains a tavrel model with `tavrel-corpus train` on the first --train-bytes
of chat.txt, then a byte-level BPE of the same vocabulary size on the same
text with rustbpe, loaded into tiktoken. The --lines chat lines that follow
the training text are the batch. Prints medians of --runs rounds:

- `Tokenizer.encode_batch` against tiktoken's `encode_ordinary_batch`, one
  thread and two: MB per CPU-second (process CPU time, every thread
  counted), MB/s of wall time, ids per MB of text, and the speed-up of two
  threads over one; beside them, one `encode_ordinary` call on the lines
  joined, which shows each encoder without its cost per text;
- one call on a 100-byte text and on "" (the call's own overhead):
  microseconds per call, `encode_ordinary` of both;
- `TavrelTokenizer` on 1,000 lines with padding (lists, and NumPy tensors)
  against the bare `encode_batch` of the same lines.

tiktoken, rustbpe and transformers are needed here only; install them into
the environment that has tavrel.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from tavrel_corpus import Tokenizer

ROOT = Path(__file__).resolve().parents[1]


def median_time(run: Callable[[], Any], runs: int) -> tuple[float, float]:
    """Median wall and CPU seconds of `run`."""
    walls, cpus = [], []
    for _ in range(runs):
        wall, cpu = time.perf_counter(), time.process_time()
        run()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    return statistics.median(walls), statistics.median(cpus)


def per_call(call: Callable[[str], Any], texts: list[str], runs: int) -> float:
    """Median microseconds per call over `texts`."""
    rounds = []
    for _ in range(runs):
        start = time.perf_counter()
        for text in texts:
            call(text)
        rounds.append((time.perf_counter() - start) / len(texts) * 1e6)
    return statistics.median(rounds)


def train_tavrel(text: bytes, folder: Path) -> bytes:
    """A model trained on `text`, with "<|endoftext|>" added (the adapter's
    eos and pad)."""
    from tavrel_corpus import _codec

    (folder / "train.txt").write_bytes(text)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "tavrel_corpus",
            "train",
            str(folder / "train.txt"),
            "--out",
            str(folder / "model"),
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    model = (folder / "model" / "tokenizer").read_bytes()
    return _codec.add_tokens(model, ["<|endoftext|>"], False)


def train_tiktoken(text: str, vocab_size: int) -> Any:
    import rustbpe
    import tiktoken

    trainer = rustbpe.Tokenizer()
    trainer.train_from_iterator(iter(text.splitlines(keepends=True)), vocab_size)
    ranks = {bytes(k): v for k, v in trainer.get_mergeable_ranks()}
    return tiktoken.Encoding(
        "rustbpe-chat", pat_str=trainer.get_pattern(), mergeable_ranks=ranks, special_tokens={}
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--train-bytes", type=int, default=2_000_000)
    parser.add_argument("--lines", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    data = (args.corpus / "chat.txt").read_bytes()
    cut = data.index(b"\n", args.train_bytes) + 1
    train_text = data[:cut]
    lines = data[cut:].decode("utf-8", "replace").splitlines(keepends=True)[: args.lines]
    mb = sum(len(line.encode()) for line in lines) / 1e6

    with tempfile.TemporaryDirectory() as work:
        model = train_tavrel(train_text, Path(work))
    tok = Tokenizer(model)
    enc = train_tiktoken(train_text.decode("utf-8", "replace"), tok.vocab_size)
    print(
        f"chat.txt: trained on {len(train_text):,} bytes; vocabulary {tok.vocab_size:,} "
        f"(tavrel) and {enc.n_vocab:,} (rustbpe into tiktoken); batch of {len(lines):,} "
        f"lines, {mb:.2f} MB; medians of {args.runs} runs"
    )

    print("\nencode a batch            MB/CPU-s   MB/s wall   ids/MB")
    results: dict[tuple[str, int], tuple[float, float]] = {}
    ids_per_mb = {
        "tavrel": sum(map(len, tok.encode_batch(lines))) / mb,
        "tiktoken": sum(map(len, enc.encode_ordinary_batch(lines))) / mb,
    }
    for threads in (1, 2):
        calls = {
            "tavrel": lambda: tok.encode_batch(lines, num_threads=threads),
            "tiktoken": lambda: enc.encode_ordinary_batch(lines, num_threads=threads),
        }
        for name, call in calls.items():
            call()  # warm
            wall, cpu = median_time(call, args.runs)
            results[name, threads] = wall, cpu
            print(
                f"  {name:<9} {threads} thread{'s' if threads > 1 else ' '}  "
                f"{mb / cpu:9.1f} {mb / wall:11.1f} {ids_per_mb[name]:9,.0f}"
            )
    joined = "".join(lines)
    for name, one in (("tavrel", tok.encode_ordinary), ("tiktoken", enc.encode_ordinary)):
        wall, cpu = median_time(lambda: one(joined), args.runs)
        print(f"  {name:<9} one call on the lines joined {mb / cpu:6.1f} MB/CPU-s")
    for threads in (1, 2):
        ratio = results["tiktoken", threads][1] / results["tavrel", threads][1]
        print(f"  tavrel / tiktoken per CPU-second, {threads} thread(s): {ratio:.2f}")
    for name in ("tavrel", "tiktoken"):
        print(
            f"  {name}: two threads / one (wall): {results[name, 1][0] / results[name, 2][0]:.2f}"
        )

    short = [
        line.encode()[:100].decode("utf-8", "ignore") for line in lines if len(line.encode()) >= 100
    ][:2000]
    print(f'\none call, microseconds     {len(short)} texts of 100 bytes      ""')
    for name, call in (("tavrel", tok.encode_ordinary), ("tiktoken", enc.encode_ordinary)):
        print(
            f"  {name:<9} {per_call(call, short, args.runs):23.2f} "
            f"{per_call(call, [''] * 2000, args.runs):10.2f}"
        )

    try:
        from tavrel_corpus.hf import TavrelTokenizer
    except ImportError:
        print("\n(transformers is not installed: no adapter figures)")
        return
    with tempfile.TemporaryDirectory() as work:
        (Path(work) / "model").write_bytes(model)
        hf = TavrelTokenizer(Path(work) / "model")
    batch = lines[:1000]
    bare, _ = median_time(lambda: tok.encode_batch(batch), args.runs)
    print("\nadapter, 1,000 lines        ms    / bare encode_batch")
    print(f"  encode_batch          {bare * 1e3:8.2f}")
    for label, options in (("padding=True", {}), ("padding, numpy", {"return_tensors": "np"})):
        wall, _ = median_time(lambda: hf(batch, padding=True, **options), args.runs)
        print(f"  {label:<20} {wall * 1e3:8.2f} {wall / bare:8.2f}")


if __name__ == "__main__":
    main()
