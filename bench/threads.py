"""The learned encoder in two threads sharing one encoder, against two
processes with one encoder each.

    python bench/threads.py MODEL TEXT [--encodes 10] [--rounds 5]

Encodes the last 1 MB of TEXT (normalised as the corpus command does) with
the model file MODEL: --encodes times in one thread, then the same in each
of two threads at once, then in each of two processes at once; prints the
median over --rounds rounds of one thread's seconds and the speed-up of the
two threads and of the two processes over one thread. When threads scale
as processes do, the interpreter lock is not what limits them.
"""

from __future__ import annotations

import argparse
import multiprocessing
import statistics
import threading
import time
from pathlib import Path
from typing import Any

from tavrel_corpus import _codec, normalise


def load(model: str, path: str) -> tuple[_codec.Encoder, str]:
    return _codec.Encoder.from_file(model), normalise(Path(path).read_bytes()[-1_000_000:])


def encode_times(encoder: _codec.Encoder, text: str, encodes: int) -> float:
    start = time.perf_counter()
    for _ in range(encodes):
        encoder.encode(text)
    return time.perf_counter() - start


def process(model: str, path: str, encodes: int, start: Any, done: Any) -> None:
    encoder, text = load(model, path)
    encoder.encode(text)
    start.wait()
    done.put(encode_times(encoder, text, encodes))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model")
    parser.add_argument("text")
    parser.add_argument("--encodes", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    model, path, encodes = arguments.model, arguments.text, arguments.encodes
    encoder, text = load(model, path)
    encoder.encode(text)
    one, threads, processes = [], [], []
    for _ in range(arguments.rounds):
        one.append(encode_times(encoder, text, encodes))

        workers = [
            threading.Thread(target=encode_times, args=(encoder, text, encodes)) for _ in range(2)
        ]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        threads.append(time.perf_counter() - start)

        ready, done = multiprocessing.Barrier(3), multiprocessing.Queue()
        children = [
            multiprocessing.Process(target=process, args=(model, path, encodes, ready, done))
            for _ in range(2)
        ]
        for child in children:
            child.start()
        ready.wait()
        start = time.perf_counter()
        for _ in children:
            done.get()
        processes.append(time.perf_counter() - start)
        for child in children:
            child.join()
    o, t, p = (statistics.median(x) for x in (one, threads, processes))
    print(
        f"{Path(path).name}: one thread {o:.3f} s for {encodes} encodes; "
        f"two threads {2 * o / t:.2f}x, two processes {2 * o / p:.2f}x"
    )


if __name__ == "__main__":
    main()
