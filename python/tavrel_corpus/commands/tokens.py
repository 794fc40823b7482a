"""`tavrel-corpus tokens`: its command line, and the listing or the adding
of a model's special tokens and byte tokens (tokenizer/tokens.py)."""

from __future__ import annotations

import argparse
import os
from collections.abc import Sequence
from pathlib import Path

from ..errors import CorpusError
from ..io.storage import write_whole
from ..tokenizer.model import read_model
from ..tokenizer.tokens import describe, with_tokens


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = commands.add_parser(
        "tokens",
        help="list or add a model's special tokens and byte tokens",
        description="Without --special or --byte-fallback, list MODEL's special tokens. "
        "Otherwise write MODEL with them added, taking the ids after its last "
        "one, to NEW_MODEL (written whole or not at all).",
    )
    p.add_argument("model", type=Path, metavar="MODEL")
    p.add_argument(
        "--special",
        action="append",
        default=[],
        metavar="TEXT",
        help="add a special token (repeatable), in the order given",
    )
    p.add_argument("--byte-fallback", action="store_true", help="add the 256 byte tokens")
    p.add_argument("--out", type=Path, metavar="NEW_MODEL", help="the model file to write")


def run(given: argparse.Namespace, words: list[str]) -> None:
    tokens(given.model, given.special, given.byte_fallback, given.out)


def tokens(model_path: Path, special: Sequence[str], byte_fallback: bool, out: Path | None) -> None:
    """Without additions, prints the model's special tokens; otherwise writes
    the model with them added to `out`."""
    model = read_model(model_path, trained=False)
    if not special and not byte_fallback:
        if out is not None:
            raise CorpusError("nothing to add: give --special TEXT or --byte-fallback", 2)
        print(describe(model.data))
        return
    if out is None:
        raise CorpusError("give --out NEW_MODEL for the model with the new tokens", 2)
    data = with_tokens(model.data, special, byte_fallback)
    out = Path(os.path.abspath(out))
    if out.is_dir():
        raise CorpusError(f"{out} is a folder: --out names the new model file", 2)
    if not out.parent.is_dir():
        raise CorpusError(f"{out.parent} is not a folder", 2)
    if out.exists() and os.path.samefile(out, model.path):
        raise CorpusError(
            f"--out {out} is the model read: name a new file (the input model is kept)", 2
        )
    write_whole(out, data)
    print(describe(data))
    print(f"wrote {out}")
