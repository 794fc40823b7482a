"""`tavrel-corpus train`: its command line, run by training/train.py."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..training import train
from . import arguments


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = commands.add_parser(
        "train",
        help="learn a model from text files",
        description="Train with Data.train on the inputs joined, in DIR; the model ends as "
        "DIR/tokenizer and the module's lines are in DIR/train.log.",
    )
    arguments.inputs(p)
    p.add_argument(
        "--out",
        required=True,
        type=arguments.local_folder,
        metavar="DIR",
        help="new or empty local folder for the model and the log",
    )
    p.add_argument(
        "--model",
        type=Path,
        metavar="START_MODEL",
        help="model file to go on training from (default: the empty model)",
    )
    p.add_argument(
        "--special",
        action="append",
        default=[],
        metavar="TEXT",
        help="add a special token (repeatable): ids 1, 2, ... in the order given, "
        'right after "oov"; no text produces it, decoding gives TEXT',
    )
    p.add_argument(
        "--byte-fallback",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="add the 256 byte tokens (after the special tokens), so that the "
        "learned encoding writes unknown clusters as their bytes and every text "
        "round-trips (default: yes; --no-byte-fallback: unknown clusters become "
        '"oov" and decode to nothing)',
    )
    p.add_argument(
        "--plot",
        type=Path,
        metavar="FILE.png",
        help="draw vocabulary growth and compression per chunk (needs matplotlib)",
    )
    p.add_argument(
        "--sample-bytes",
        type=arguments.positive(1),
        metavar="N",
        help="train on about N bytes of whole documents, drawn evenly from the "
        "inputs (seeded by --seed); with --vocab-size, up to 3 N more are drawn, "
        "for training to go on with when the sample falls short of the size",
    )
    p.add_argument(
        "--seed",
        type=int,
        default=0,
        help="seed of the draw of --sample-bytes and --vocab-size (default: 0)",
    )
    p.add_argument(
        "--vocab-size",
        type=arguments.positive(1),
        metavar="N",
        help="a model of N ids: ids are given in training order, so training "
        "stops once the model saved after a chunk holds N, and the model keeps its ids "
        'below N (the model training had at N ids); "oov", the special tokens and the '
        "byte tokens must fit. The documents come in a seeded draw spread over the "
        "corpus; a size the text cannot reach is said in the summary and DIR/train.json",
    )
    arguments.reading(p)


def run(given: argparse.Namespace, words: list[str]) -> None:
    train.train(
        given.inputs,
        given.out,
        given.model,
        given.plot,
        arguments.read_options(given),
        given.sample_bytes,
        given.seed,
        given.special,
        given.byte_fallback,
        given.vocab_size,
    )
