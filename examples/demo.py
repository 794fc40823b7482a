"""Trains a tokenizer on a text, then encodes and decodes a sample with it.

    python demo.py TEXT [SAMPLE]

Run it in an empty directory: training writes "tokenizer" (the model) there.
"""

from __future__ import annotations

import os
import sys

import tavrel

EMPTY_MODEL = bytes(24)  # a model file of three empty maps


def main() -> None:
    text = sys.argv[1]
    sample = (
        sys.argv[2]
        if len(sys.argv) > 2
        else (
            "The people would like to train the tokenizer and merge the pair. "
            "Ich bin schön und müssen können 👋🏽"
        )
    )
    with open("empty.model", "wb") as f:
        f.write(EMPTY_MODEL)
    model = tavrel.load_from_file("empty.model")
    model.train(text, False, "train.log")

    trained = tavrel.load_from_file("tokenizer")
    print(
        f"\nmodel: {len(trained.vocab())} tokens, {os.path.getsize('tokenizer')} bytes in 'tokenizer'"
    )
    sys.stdout.flush()
    ids = trained.encode(sample)
    back = trained.decode(ids)
    print(f"sample: {sample!r}")
    print(f"ids ({len(ids)} for {len(sample)} characters): {ids}")
    print(f"decoded: {back!r}")
    print("round trip:", "exact" if back == sample else "differs (clusters unknown to the model)")


if __name__ == "__main__":
    main()
