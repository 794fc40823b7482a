"""The `tavrel-corpus` command line."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

from ..errors import CorpusError
from ..io import decode
from ..io.documents import SPLITS, ReadOptions
from ..io.inputs import PATTERN
from ..io.shards import FORMATS
from ..io.storage import is_url, local, redact
from ..pipeline import encode
from ..pipeline.encoders import DEFAULT_ENCODING, ENCODERS, PieceFailure
from ..pipeline.order_options import DEFAULT_SHUFFLE_WINDOW, OrderOptions
from ..tokenizer import tokens
from ..training import train

# Measured on English, multilingual and chat text (bench/README.md): larger
# pieces cost more per byte in Data.encode, smaller ones more in the
# pipeline.
DEFAULT_PIECE_BYTES = 1 << 18
DEFAULT_SHARD_TOKENS = 10**8
MIN_PIECE_BYTES = 256


def _positive(minimum: int) -> type[int]:
    class Bounded(int):
        def __new__(cls, text: str) -> Bounded:
            value = int(text)
            if value < minimum:
                raise ValueError(text)
            return super().__new__(cls, value)

    Bounded.__name__ = f"integer of at least {minimum}"
    return Bounded


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def parser() -> argparse.ArgumentParser:
    main = argparse.ArgumentParser(
        prog="tavrel-corpus",
        description="Train a tavrel tokenizer on a corpus and turn the corpus into token ids.",
    )
    main.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = main.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser(
        "train",
        help="learn a model from text files",
        description="Train with Data.train on the inputs joined, in DIR; the model ends as "
        "DIR/tokenizer and the module's lines are in DIR/train.log.",
    )
    p.add_argument(
        "inputs",
        nargs="+",
        type=_where,
        metavar="INPUT",
        help=f"an input file, or a folder searched for {PATTERN}, taken in path order; "
        "a file of a folder that is not read is listed as skipped",
    )
    p.add_argument(
        "--out",
        required=True,
        type=_local_folder,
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
        type=_positive(1),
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
        type=_positive(1),
        metavar="N",
        help="a model of N ids: ids are given in training order, so training "
        "stops once the model saved after a chunk holds N, and the model keeps its ids "
        'below N (the model training had at N ids); "oov", the special tokens and the '
        "byte tokens must fit. The documents come in a seeded draw spread over the "
        "corpus; a size the text cannot reach is said in the summary and DIR/train.json",
    )
    _reading(p)

    p = commands.add_parser(
        "encode",
        help="write the token ids of text files into shards",
        description="Encode the inputs in pieces on every core (or a Dask cluster) into "
        "DIR: shards of little-endian uint16 ids and manifest.json.",
    )
    p.add_argument("model", type=Path, metavar="MODEL")
    p.add_argument(
        "inputs",
        nargs="+",
        type=_where,
        metavar="INPUT",
        help=f"an input file, or a folder searched for {PATTERN}, taken in path order; "
        "a file of a folder that is not read is listed as skipped",
    )
    p.add_argument("--out", required=True, type=_where, metavar="DIR")
    p.add_argument(
        "--workers",
        type=_positive(1),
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
        type=_positive(MIN_PIECE_BYTES),
        default=DEFAULT_PIECE_BYTES,
        metavar="N",
        help="bytes per piece given to the encoder (default: %(default)s)",
    )
    p.add_argument(
        "--shard-tokens",
        type=_positive(1),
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
        choices=sorted(ENCODERS),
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
    _reading(p)

    p = commands.add_parser(
        "decode",
        help="write the text of encoded ids",
        description="Decode the ids of an encode output folder and write the text to "
        "standard output.",
    )
    p.add_argument(
        "paths",
        nargs="+",
        type=_where,
        metavar="[MODEL] DIR",
        help="the model (default: the one the manifest names) and the folder",
    )
    p.add_argument("--tokens", metavar="A:B", help="only the ids A to B (slice bounds)")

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
    return main


def _reading(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--text-field",
        default="text",
        metavar="NAME",
        help="the field of a JSON line, or the column of a Parquet or Arrow file, that holds "
        "its text (default: %(default)s)",
    )
    p.add_argument(
        "--split",
        choices=SPLITS,
        default="file",
        help="the documents of a text file: the whole file, each line, or each "
        "paragraph up to a blank line (default: %(default)s)",
    )
    p.add_argument(
        "--skip-bad-records",
        action="store_true",
        help="skip and count bad JSON lines and Parquet or Arrow rows instead of stopping",
    )


def _ordering(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--shuffle",
        type=int,
        metavar="SEED",
        help="write the documents in an order drawn with this seed, each within its window",
    )
    p.add_argument(
        "--shuffle-window",
        type=_positive(1),
        default=DEFAULT_SHUFFLE_WINDOW,
        metavar="BYTES",
        help="text bytes a window of --shuffle holds, and memory it takes (default: %(default)s)",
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
    p.add_argument(
        "--val-seed", type=int, default=0, metavar="S", help="the key of the hash (default: 0)"
    )
    p.add_argument(
        "--name",
        "--prefix",
        dest="name",
        metavar="NAME",
        help="the shards' names begin with NAME (default: shard)",
    )


def _order_options(arguments: argparse.Namespace) -> OrderOptions:
    return OrderOptions(
        arguments.shuffle,
        arguments.shuffle_window,
        arguments.val_fraction,
        arguments.val_documents,
        arguments.val_seed,
        arguments.name,
    )


def _read_options(arguments: argparse.Namespace) -> ReadOptions:
    return ReadOptions(arguments.text_field, arguments.split, arguments.skip_bad_records)


def version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tavrel")
    except PackageNotFoundError:
        return "unknown"


def _where(text: str) -> Path | str:
    """A local path as a Path; a URL as it is (Path would fold its "//")."""
    return text if is_url(text) else Path(local(text))


def _local_folder(text: str) -> Path:
    """A folder that must be local: training writes and runs in it."""
    if is_url(text):
        raise argparse.ArgumentTypeError(f"{text}: train writes its model to a local folder")
    return Path(local(text))


def run(arguments: argparse.Namespace, given: list[str]) -> None:
    if arguments.command == "train":
        train.train(
            arguments.inputs,
            arguments.out,
            arguments.model,
            arguments.plot,
            _read_options(arguments),
            arguments.sample_bytes,
            arguments.seed,
            arguments.special,
            arguments.byte_fallback,
            arguments.vocab_size,
        )
    elif arguments.command == "tokens":
        tokens.tokens(arguments.model, arguments.special, arguments.byte_fallback, arguments.out)
    elif arguments.command == "encode":
        if arguments.scheduler and any(
            a == "--workers" or a.startswith("--workers=") for a in given
        ):
            raise CorpusError(
                "--workers counts processes on this machine; with --scheduler "
                "the Dask cluster's workers encode: give one of the two",
                2,
            )
        encode.encode(
            arguments.model,
            arguments.inputs,
            arguments.out,
            workers=arguments.workers,
            scheduler=arguments.scheduler,
            resume=arguments.resume,
            options=encode.EncodeOptions(
                arguments.piece_bytes,
                arguments.shard_tokens,
                arguments.encoding,
                arguments.format,
                _read_options(arguments),
                arguments.eos,
                arguments.bos,
                arguments.chat_markers,
                _order_options(arguments),
            ),
        )
    else:
        if len(arguments.paths) > 2:
            raise CorpusError("decode takes [MODEL] DIR", 2)
        model = Path(arguments.paths[0]) if len(arguments.paths) == 2 else None
        decode.decode(model, arguments.paths[-1], arguments.tokens)


def _tokens_range(given: list[str]) -> list[str]:
    """`given` with the value of a `--tokens` that starts with "-" joined to
    it: argparse takes "-20:" for an option, and a range from the end is
    how one asks for the last ids."""
    out = list(given)
    for k in range(len(out) - 1):
        if out[k] == "--tokens" and out[k + 1].startswith("-"):
            out[k : k + 2] = [f"--tokens={out[k + 1]}"]
            break
    return out


def main(argv: list[str] | None = None) -> int:
    given = sys.argv[1:] if argv is None else argv
    try:
        if given[:1] == ["decode"]:
            given = _tokens_range(given)
        arguments = parser().parse_args(given)
        run(arguments, given)
    except CorpusError as error:
        sys.stdout.flush()
        print(f"tavrel-corpus: {redact(str(error))}", file=sys.stderr)
        return error.status
    except BrokenPipeError:
        # The reader of our output went away (decode | head): not an error.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except (OSError, PieceFailure) as error:
        sys.stdout.flush()
        print(f"tavrel-corpus: {redact(str(error))}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("tavrel-corpus: interrupted", file=sys.stderr)
        return 130
    return 0
