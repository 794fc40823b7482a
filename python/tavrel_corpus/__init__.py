"""Whole corpora with tavrel: the `tavrel-corpus` command (train, encode on
every core or a Dask cluster, decode) and the functions to read its output.

    from tavrel_corpus import read_tokens
    ids = read_tokens("ids", 0, 1000)      # array('H') of the first 1000 ids
"""

from __future__ import annotations

from .decode import iter_tokens, read_tokens
from .manifest import read_manifest
from .pieces import normalise

__all__ = ["iter_tokens", "normalise", "read_manifest", "read_tokens"]
