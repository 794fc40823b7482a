"""Models for the tokenizer tests: one trained by the corpus command on a
small mixed text, and the same with special tokens and byte fallback."""

from __future__ import annotations

import random
import struct
import subprocess
import sys
from pathlib import Path

from tavrel_corpus import _codec

SPECIAL = ["<|endoftext|>", "<|pad|>", "<|im_end|>"]
WORDS = [
    "the",
    "token",
    "merge",
    "caf\u00e9",
    "na\u0308ive",
    "\u043c\u0438\u0440",
    "\U0001f44b\U0001f3fd",
    "\r\n",
    "<|im_start|>user\n",
    "<|im_end|>\n",
]
# Letters the training text lacks.
UNKNOWN = "\u03b1\u03b2\u2603"


def training_text(words: int = 6000) -> str:
    rng = random.Random(23)
    return " ".join(rng.choice(WORDS) for _ in range(words))


def train_models(folder: Path) -> tuple[Path, Path]:
    """(plain model, model with SPECIAL and byte fallback) in `folder`."""
    (folder / "in.txt").write_text(training_text(), encoding="utf-8")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "tavrel_corpus",
            "train",
            folder / "in.txt",
            "--out",
            folder / "plain",
            "--no-byte-fallback",
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    plain = folder / "plain" / "tokenizer"
    special = folder / "special.model"
    special.write_bytes(_codec.add_tokens(plain.read_bytes(), SPECIAL, True))
    return plain, special


def model_entries(data: bytes) -> tuple[list, list, list]:
    """The entries of a model file: (lookup, merges, texts)."""
    at = 0

    def take(fmt: str) -> tuple:
        nonlocal at
        values = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return values

    lookup, merges, texts = [], [], []
    for _ in range(take("<Q")[0]):
        i, n = take("<HQ")
        lookup.append((i, data[at : at + n]))
        at += n
    for _ in range(take("<Q")[0]):
        merges.append(take("<HHH"))
    for _ in range(take("<Q")[0]):
        (n,) = take("<Q")
        t = data[at : at + n]
        at += n
        texts.append((t, take("<H")[0]))
    return lookup, merges, texts
