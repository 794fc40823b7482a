"""`tavrel-corpus decode`: its command line, and the text of the ids of an
output folder (io/ids.py reads them) written to standard output."""

from __future__ import annotations

import argparse
import codecs
import sys
from pathlib import Path

from .. import _codec
from ..errors import CorpusError
from ..io.ids import finished, iter_tokens
from ..io.manifest import MANIFEST
from ..io.storage import Folder
from ..tokenizer.model import read_model
from . import arguments


def add(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = commands.add_parser(
        "decode",
        usage="%(prog)s [-h] [--tokens A:B] [--split-name NAME] [MODEL] DIR",
        help="write the text of encoded ids",
        description="Decode the ids of an encode output folder and write the text to "
        "standard output.",
    )
    p.add_argument(
        "paths",
        nargs="+",
        type=arguments.where,
        metavar="[MODEL] DIR",
        help="the model (default: the one the manifest names) and the output folder "
        "(a folder that holds manifest.json)",
    )
    p.add_argument("--tokens", metavar="A:B", help="only the ids A to B (slice bounds)")
    p.add_argument(
        "--split-name",
        metavar="NAME",
        help="only the ids of this split (val or train) of a run with --val-fraction or "
        "--val-documents (default: each split whole, val then train)",
    )


def run(given: argparse.Namespace, words: list[str]) -> None:
    paths = given.paths
    if len(paths) > 2:
        raise CorpusError("decode takes [MODEL] DIR: one output folder, after its model", 2)
    if len(paths) == 2 and _is_output(paths[0]):
        raise CorpusError(
            f"{paths[0]} is an output folder, not a model: decode takes [MODEL] DIR, "
            "one output folder (decode each folder in its own call)",
            2,
        )
    if len(paths) == 1 and isinstance(paths[0], Path) and paths[0].is_file():
        raise CorpusError(
            f"{paths[0]} is a file, not an output folder: decode takes [MODEL] DIR, "
            "and DIR (a folder that holds manifest.json) is needed",
            2,
        )
    model = Path(paths[0]) if len(paths) == 2 else None
    decode(model, paths[-1], given.tokens, given.split_name)


def _is_output(path: Path | str) -> bool:
    """A local folder or a URL that holds a manifest: an output folder."""
    if isinstance(path, Path):
        return (path / MANIFEST).is_file()
    try:
        return Folder(path).exists(MANIFEST)
    except OSError:
        return False


def tokens_range(words: list[str]) -> list[str]:
    """`words` with the value of a `--tokens` that starts with "-" joined to
    it: argparse takes "-20:" for an option, and a range from the end is
    how one asks for the last ids."""
    out = list(words)
    for k in range(len(out) - 1):
        if out[k] == "--tokens" and out[k + 1].startswith("-"):
            out[k : k + 2] = [f"--tokens={out[k + 1]}"]
            break
    return out


def parse_range(text: str) -> tuple[int, int | None]:
    """ "A:B", "A:" or ":B" as slice bounds."""
    first, colon, last = text.partition(":")
    try:
        if not colon:
            raise ValueError
        return (int(first) if first else 0), (int(last) if last else None)
    except ValueError:
        raise CorpusError(f"--tokens takes A:B, A: or :B with integers, not {text!r}", 2) from None


def decode(
    model_path: Path | None, folder: Path | str, tokens: str | None, split: str | None = None
) -> None:
    """Writes the text of the ids to standard output as UTF-8; the model is
    the one the manifest names unless another is given. The ids are read
    as one stream of bytes across blocks and shard edges, so a character
    whose byte tokens lie on both sides of an edge comes out whole: the
    text is that of Tokenizer.decode of all the ids at once. With a split,
    each split is one stream (io/ids.py's split_shards)."""
    manifest = finished(folder)
    if model_path is None:
        model_path = Path(manifest.model)
        if not model_path.exists():
            raise CorpusError(
                f"{folder} was encoded with {model_path}, which is gone: "
                "name the model with --model"
            )
    model = read_model(model_path)
    if manifest.model_sha256 != model.sha256:
        raise CorpusError(f"{folder} was encoded with another model than {model_path}")
    encoder = _codec.Encoder(model.data)
    start, stop = parse_range(tokens) if tokens else (0, None)
    out = sys.stdout.buffer
    # U+FFFD for each maximal ill-formed subpart, as Tokenizer.decode reads
    # the bytes, with a sequence cut by a block edge held back for the next.
    text = codecs.getincrementaldecoder("utf-8")("replace")
    try:
        for ids in iter_tokens(folder, start, stop, split=split):
            out.write(text.decode(encoder.decode_bytes(ids)).encode("utf-8"))
        out.write(text.decode(b"", final=True).encode("utf-8"))
    except ValueError as error:  # an id the model does not have
        raise CorpusError(f"decoding failed: {error}") from None
    out.flush()
