"""The `tavrel-corpus` command line: each verb's module (train.py,
encode.py, decode.py, tokens.py beside this one) adds its arguments and
runs it; this one dispatches and turns errors into exit statuses."""

from __future__ import annotations

import argparse
import os
import sys

from ..errors import CorpusError
from ..io.storage import redact
from ..pipeline.encoders import PieceFailure
from . import decode, encode, tokens, train

# In the order `tavrel-corpus --help` lists them.
VERBS = {"train": train, "encode": encode, "decode": decode, "tokens": tokens}


def parser() -> argparse.ArgumentParser:
    main = argparse.ArgumentParser(
        prog="tavrel-corpus",
        description="Train a tavrel tokenizer on a corpus and turn the corpus into token ids.",
    )
    main.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = main.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for verb in VERBS.values():
        verb.add(commands)
    return main


def version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tavrel")
    except PackageNotFoundError:
        return "unknown"


def run(arguments: argparse.Namespace, given: list[str]) -> None:
    VERBS[arguments.command].run(arguments, given)


def main(argv: list[str] | None = None) -> int:
    given = sys.argv[1:] if argv is None else argv
    try:
        if given[:1] == ["decode"]:
            given = decode.tokens_range(given)
        run(parser().parse_args(given), given)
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
