"""The options of `tavrel-corpus encode` that decide its output's bytes, the
checks they must pass before anything is read, and the ids of the markers
they ask for.

Invariant: two runs with equal `EncodeOptions` (and the same model and
inputs) write the same bytes; the options are recorded in the manifest and
compared on --resume.
"""

from __future__ import annotations

from dataclasses import dataclass

from ..errors import CorpusError
from ..io.documents import ReadOptions
from ..io.shards import LLMC_MAX_TOKENS
from ..tokenizer.encodings import DEFAULT_ENCODING
from ..tokenizer.model import Model
from ..tokenizer.text import MARKERS
from .notices import Warnings
from .order_options import OrderOptions
from .piece_codec import Marks


@dataclass(frozen=True)
class EncodeOptions:
    """What decides the output's bytes; recorded in the manifest and
    compared on --resume."""

    piece_bytes: int
    shard_tokens: int
    encoding: str = DEFAULT_ENCODING
    layout: str = "tavrel"
    read: ReadOptions = ReadOptions()
    eos: str | None = None
    bos: str | None = None
    chat_markers: bool = False
    order: OrderOptions = OrderOptions()

    def as_json(self) -> dict[str, object]:
        return {
            "encoding": self.encoding,
            "piece_bytes": self.piece_bytes,
            "shard_tokens": self.shard_tokens,
            "format": self.layout,
            # A long document is cut only where its ids cannot change.
            "document_cuts": "safe",
            **self.read.as_json(),
            "eos": self.eos,
            "bos": self.bos,
            "chat_markers": self.chat_markers,
            **self.order.as_json(),
        }


def check_options(options: EncodeOptions, notes: Warnings) -> None:
    options.order.check()
    if options.layout == "datatrove" and options.order.active:
        # Its files are those of the step's unshuffled output, read back by
        # datatrove's merger, which shuffles and splits on its own.
        raise CorpusError(
            "--format datatrove writes the files of datatrove's step in input order: "
            "leave out --shuffle, --val-fraction, --val-documents and --name, and shuffle "
            "with datatrove's DocumentTokenizerMerger(shuffle=True)",
            2,
        )
    if options.layout == "llmc" and options.shard_tokens > LLMC_MAX_TOKENS:
        raise CorpusError(
            f"--format llmc holds at most {LLMC_MAX_TOKENS:,} ids a shard: lower --shard-tokens", 2
        )
    if options.layout == "llmc" and options.eos is None and options.bos is None:
        notes.add(
            "--format llmc without --eos (or --bos): nothing tells the documents apart, "
            "where llm.c-style loaders expect an end-of-text id between them"
        )


def resolve_marks(model: Model, options: EncodeOptions) -> Marks:
    """The ids of --eos, --bos and the kept chat markers, from the model's
    special tokens; refuses names the model does not have."""
    special = dict(model.special_tokens)

    def need(text: str, option: str) -> int:
        if text not in special:
            have = ", ".join(special) or "none"
            raise CorpusError(
                f"{option} {text!r}: {model.path} has no such special token "
                f"(it has: {have}); add it with tavrel-corpus tokens MODEL --special TEXT --out NEW_MODEL",
                2,
            )
        return special[text]

    eos = need(options.eos, "--eos") if options.eos is not None else None
    bos = need(options.bos, "--bos") if options.bos is not None else None
    # The markers the model has special tokens for are always written as
    # them; --chat-markers insists that it has both.
    if options.chat_markers:
        for m in MARKERS:
            need(m, "--chat-markers")
    markers = tuple((m, special[m]) for m in MARKERS if m in special)
    return Marks(bos, eos, markers, model.unknown_for(options.encoding))
