"""The time and memory of Tokenizer.encode_with_offsets on long texts.

    python bench/offsets.py [--corpus ../shared/corpus] [--mb 5] [--train-bytes 2000000]

Trains a byte-fallback model on the first --train-bytes of english.txt, then,
each in a process of its own, encodes about --mb MB of english.txt (mostly
known words) and of multilingual.txt (much of it unknown to the model, so
byte tokens) with encode_with_offsets (lists) and encode_with_offsets_array.
Prints the seconds of the call and the growth of the process's peak
resident memory over the call, per MB of text and per token.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

MEASURE = """
import resource, sys, time
from tavrel_corpus import Tokenizer
tok = Tokenizer.from_file(sys.argv[1])
if not hasattr(tok, sys.argv[4]):
    sys.exit(print("absent"))
text = open(sys.argv[2], encoding="utf-8", errors="replace").read(int(sys.argv[3]))
text.encode()  # the UTF-8 form CPython keeps, made before the count starts
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
out = getattr(tok, sys.argv[4])(text)
seconds = time.perf_counter() - start
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(len(text.encode()), len(out[0]), seconds, grown)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--mb", type=float, default=5)
    parser.add_argument("--train-bytes", type=int, default=2_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        sample = Path(work) / "train.txt"
        sample.write_bytes((args.corpus / "english.txt").read_bytes()[: args.train_bytes])
        subprocess.run(
            [sys.executable, "-m", "tavrel_corpus", "train", sample, "--out", Path(work) / "m"]
            + ["--byte-fallback"],
            check=True,
            capture_output=True,
        )
        model = Path(work) / "m" / "tokenizer"
        print("text           call                          s   MB peak/MB text  bytes/token")
        for name in ("english.txt", "multilingual.txt"):
            for call in ("encode_with_offsets", "encode_with_offsets_array"):
                run = subprocess.run(
                    [sys.executable, "-c", MEASURE, model, args.corpus / name]
                    + [str(int(args.mb * 1e6)), call],
                    check=True,
                    capture_output=True,
                    text=True,
                )
                if run.stdout.strip() == "absent":
                    print(f"{name:<16} {call:<26} (not in this version)")
                    continue
                size, tokens, seconds, grown = map(float, run.stdout.split())
                print(
                    f"{name:<16} {call:<26} {seconds:6.2f} {grown / size:12.1f} "
                    f"{grown / tokens:12.1f}"
                )


if __name__ == "__main__":
    main()
