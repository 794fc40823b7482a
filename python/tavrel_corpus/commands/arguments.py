"""What the verbs share of their command lines: argument types, and the
options that choose how inputs are read."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..io.documents import SPLITS, ReadOptions
from ..io.inputs import PATTERN
from ..io.storage import is_url, local


def positive(minimum: int) -> type[int]:
    class Bounded(int):
        def __new__(cls, text: str) -> Bounded:
            value = int(text)
            if value < minimum:
                raise ValueError(text)
            return super().__new__(cls, value)

    Bounded.__name__ = f"integer of at least {minimum}"
    return Bounded


def where(text: str) -> Path | str:
    """A local path as a Path; a URL as it is (Path would fold its "//")."""
    return text if is_url(text) else Path(local(text))


def local_folder(text: str) -> Path:
    """A folder that must be local: training writes and runs in it."""
    if is_url(text):
        raise argparse.ArgumentTypeError(f"{text}: train writes its model to a local folder")
    return Path(local(text))


def inputs(p: argparse.ArgumentParser) -> None:
    """The INPUT arguments of a verb that reads a corpus."""
    p.add_argument(
        "inputs",
        nargs="+",
        type=where,
        metavar="INPUT",
        help=f"an input file, or a folder searched for {PATTERN}, taken in path order; "
        "a file of a folder that is not read is listed as skipped",
    )


def reading(p: argparse.ArgumentParser) -> None:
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


def read_options(arguments: argparse.Namespace) -> ReadOptions:
    return ReadOptions(arguments.text_field, arguments.split, arguments.skip_bad_records)
