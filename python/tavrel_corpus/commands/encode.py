"""`tavrel-corpus encode`: its command line, run by pipeline/encode.py."""

from __future__ import annotations

import argparse
import os
from pathlib import Path

from ..errors import CorpusError
from ..io.shards import FORMATS
from ..pipeline import encode
from ..pipeline.options import EncodeOptions
from ..pipeline.order_options import DEFAULT_SHUFFLE_WINDOW, OrderOptions
from ..tokenizer.encodings import DEFAULT_ENCODING, ENCODINGS
from . import arguments

# Measured on English, multilingual and chat text (bench/README.md): larger
# pieces cost more per byte in Data.encode, smaller ones more in the
# pipeline.
DEFAULT_PIECE_BYTES = 1 << 18
DEFAULT_SHARD_TOKENS = 10**8
MIN_PIECE_BYTES = 256


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = commands.add_parser(
        "encode",
        help="write the token ids of text files into shards",
        description="Encode the inputs in pieces on every core (or a Dask cluster) into "
        "DIR: shards of little-endian uint16 ids and manifest.json.",
    )
    p.add_argument("model", type=Path, metavar="MODEL")
    arguments.inputs(p)
    p.add_argument("--out", required=True, type=arguments.where, metavar="DIR")
    p.add_argument(
        "--workers",
        type=arguments.positive(1),
        default=cores(),
        metavar="N",
        help="worker processes on this machine (default: %(default)s, the cores)",
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="encode on the Dask cluster of this scheduler, e.g. tcp://host:8786",
    )
    p.add_argument(
        "--resume",
        action="store_true",
        help="keep the complete shards of an earlier run in DIR and do the rest",
    )
    p.add_argument(
        "--piece-bytes",
        type=arguments.positive(MIN_PIECE_BYTES),
        default=DEFAULT_PIECE_BYTES,
        metavar="N",
        help="bytes per piece given to the encoder (default: %(default)s)",
    )
    p.add_argument(
        "--shard-tokens",
        type=arguments.positive(1),
        default=DEFAULT_SHARD_TOKENS,
        metavar="N",
        help="ids per shard file (default: %(default)s)",
    )
    p.add_argument(
        "--format",
        choices=FORMATS,
        default="tavrel",
        help="shard layout: tavrel (ids and a document index), llmc (llm.c and "
        "nanoGPT), megatron (Megatron-Core .bin/.idx), datatrove (the .ds files of "
        "datatrove's tokenizer step) (default: %(default)s)",
    )
    p.add_argument(
        "--encoding",
        choices=sorted(ENCODINGS),
        default=DEFAULT_ENCODING,
        help="the encoder (default: %(default)s)",
    )
    p.add_argument(
        "--eos", metavar="TEXT", help="write this special token's id after each document"
    )
    p.add_argument(
        "--bos", metavar="TEXT", help="write this special token's id before each document"
    )
    p.add_argument(
        "--chat-markers",
        action="store_true",
        help="refuse a model without special tokens for <|im_start|> and <|im_end|> "
        "(the markers a model has special tokens for are always written as their "
        'ids; the others become "^", counted, with a warning)',
    )
    _ordering(p)
    arguments.reading(p)


def _ordering(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--shuffle",
        type=int,
        metavar="SEED",
        help="write the documents in an order drawn with this seed, each within its window",
    )
    p.add_argument(
        "--shuffle-window",
        type=arguments.positive(1),
        metavar="BYTES",
        help="text bytes a window of --shuffle holds, and memory it takes "
        f"(default: {DEFAULT_SHUFFLE_WINDOW})",
    )
    split = p.add_mutually_exclusive_group()
    split.add_argument(
        "--val-fraction",
        type=float,
        metavar="F",
        help="put each document whose keyed hash falls below F into the val split",
    )
    split.add_argument(
        "--val-documents",
        type=int,
        metavar="N",
        help="put the N documents of smallest keyed hash into the val split",
    )
    p.add_argument("--val-seed", type=int, metavar="S", help="the key of the hash (default: 0)")
    p.add_argument(
        "--name",
        "--prefix",
        dest="name",
        metavar="NAME",
        help="the shards' names begin with NAME (default: shard)",
    )


def _order_options(arguments: argparse.Namespace) -> OrderOptions:
    # An option that only shapes another one that is not given would
    # change nothing: refused rather than ignored.
    if arguments.shuffle_window is not None and arguments.shuffle is None:
        raise CorpusError("--shuffle-window sizes the windows of --shuffle: give --shuffle", 2)
    split = arguments.val_fraction is not None or arguments.val_documents is not None
    if arguments.val_seed is not None and not split:
        raise CorpusError(
            "--val-seed keys the split of --val-fraction or --val-documents: give one of them", 2
        )
    return OrderOptions(
        arguments.shuffle,
        DEFAULT_SHUFFLE_WINDOW if arguments.shuffle_window is None else arguments.shuffle_window,
        arguments.val_fraction,
        arguments.val_documents,
        0 if arguments.val_seed is None else arguments.val_seed,
        arguments.name,
    )


def run(given: argparse.Namespace, words: list[str]) -> None:
    """Runs encode; `words` are the command line as given, to tell an
    explicit --workers from its default."""
    if given.scheduler and any(a == "--workers" or a.startswith("--workers=") for a in words):
        raise CorpusError(
            "--workers counts processes on this machine; with --scheduler "
            "the Dask cluster's workers encode: give one of the two",
            2,
        )
    encode.encode(
        given.model,
        given.inputs,
        given.out,
        workers=given.workers,
        scheduler=given.scheduler,
        resume=given.resume,
        options=EncodeOptions(
            given.piece_bytes,
            given.shard_tokens,
            given.encoding,
            given.format,
            arguments.read_options(given),
            given.eos,
            given.bos,
            given.chat_markers,
            _order_options(given),
        ),
    )
