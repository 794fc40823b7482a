"""Whole corpora with tavrel: the `tavrel-corpus` command (train, encode on
every core or a Dask cluster, decode), the functions to read its output, and
the tokenizer for model code.

    from tavrel_corpus import Tokenizer, read_tokens
    ids = read_tokens("ids", 0, 1000)      # array('H') of the first 1000 ids
    tok = Tokenizer.from_file("tokenizer")
    tok.decode(ids)

Its subpackages, in the order a document meets them: commands/ (a module
per verb) reads the command line; io/ lists the inputs and reads their
documents; pipeline/ plans pieces, encodes them on workers and writes the
shards and the manifest (training/ instead trains a model); tokenizer/
(model files, `Tokenizer`) stands beside io/. docs/design.md follows a
document through them module by module.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .io.ids import iter_tokens, read_tokens
    from .io.manifest import read_manifest
    from .tokenizer.text import normalise
    from .tokenizer.tokenizer import Tokenizer

__all__ = ["Tokenizer", "iter_tokens", "normalise", "read_manifest", "read_tokens"]

# Loaded on first use, so that the command starts by loading only its entry
# point (see command.py).
_HOMES = {
    "iter_tokens": "io.ids",
    "read_tokens": "io.ids",
    "read_manifest": "io.manifest",
    "normalise": "tokenizer.text",
    "Tokenizer": "tokenizer.tokenizer",
}


def __getattr__(name: str) -> Any:
    if name not in _HOMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f".{_HOMES[name]}", __name__), name)
