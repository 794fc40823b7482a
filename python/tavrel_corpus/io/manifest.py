"""manifest.json: what an output folder of `tavrel-corpus encode` holds.

    {"format": "tavrel-corpus ids", "version": 2, "dtype": "<u2",
     "model_sha256": ..., "model": PATH, "vocab_size": N,
     "special_tokens": {TEXT: ID}, "eos_id": ID, "bos_id": ID,
     "options": {"encoding": ..., "piece_bytes": N, "shard_tokens": N, "format": ...,
                 "text_field": ..., "split": ..., "skip_bad_records": B,
                 "eos": ..., "bos": ..., "chat_markers": B, "marker_tokens": [TEXT],
                 "tokenizer_name_or_path": PATH (the datatrove layout only)},
     "inputs": [{"path": ..., "size": N, "fingerprint": ..., "kind": ...,
                 "compression": ..., "tokens": [A, B], "documents": N}],
     "shards": [{"files": [NAME, ...], "tokens": N, "documents": N, "size": N}],
     "tokens": N, "documents": N, "text_bytes": N, "replaced_bytes": N,
     "unknown_clusters": N, "unknown_share": X, "skipped_records": N,
     "markers_replaced": N, "warnings": [TEXT, ...], "complete": true}

`shards` lists the complete shards in order, each with its files (the ids
first); an input's `tokens` is its range [A, B) in the concatenation of all
shards. With --shuffle, a split or --name (reorder.py) the options hold
those too, each shard has a `split` and a `.docs` file (last in `files`),
an input's `tokens` is null, and `splits` counts each split's shards,
documents and ids. Until the run ends, `next` says where the next shard begins and the
counts so far, and the totals are missing.
The file is only ever replaced whole (written beside, flushed, renamed; on an
object store one PUT), so a reader sees the old manifest or the new one.
"""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any

import orjson

from ..errors import CorpusError
from .storage import TEMPORARY, Folder

MANIFEST = "manifest.json"
FORMAT = "tavrel-corpus ids"
VERSION = 2
_OURS = re.compile(
    r"(manifest\.json|shard-\d{5,}\.(bin|index|idx)|\d{5,}_unshuffled\.ds(\.index|\.metadata)?)"
    r"(\.tmp)?"
)
# The shards of a run with --shuffle, a split or --name (reorder.py).
_NAMED = re.compile(
    r"[A-Za-z0-9][A-Za-z0-9._-]*[-_]\d{5,}(_text_document)?\.(bin|index|idx|docs)(\.tmp)?"
)

Manifest = dict[str, Any]


def is_ours(name: str) -> bool:
    return _OURS.fullmatch(name) is not None or _NAMED.fullmatch(name) is not None


def manifest_bytes(manifest: Manifest) -> bytes:
    """The manifest as JSON, indented by two spaces, ending with a line
    feed. orjson writes it, ten times faster than the json module: a
    manifest holds an entry for each input file, and there may be a hundred
    thousand. json writes what orjson refuses, such as a path that is not
    UTF-8 (Python holds its bytes as lone surrogates)."""
    try:
        return orjson.dumps(manifest, option=orjson.OPT_INDENT_2 | orjson.OPT_APPEND_NEWLINE)
    except TypeError:
        return (json.dumps(manifest, indent=2) + "\n").encode()


def write_manifest(folder: Folder, manifest: Manifest) -> None:
    try:
        folder.put(MANIFEST, manifest_bytes(manifest), TEMPORARY)
    except OSError as error:
        raise CorpusError(
            f"cannot write {folder.location(MANIFEST)}: {error.strerror or error}"
        ) from None


def read_manifest(folder: Folder | Path | str) -> Manifest:
    """The manifest of an output folder (a path, a URL or a Folder). Raises
    CorpusError when it is missing, unreadable or not one of ours."""
    if not isinstance(folder, Folder):
        folder = Folder(folder)
    path = folder.location(MANIFEST)
    try:
        manifest = json.loads(folder.read(MANIFEST).decode("utf-8"))
    except FileNotFoundError:
        raise CorpusError(
            f"{folder} holds no {MANIFEST}: not an output of tavrel-corpus encode"
        ) from None
    except (OSError, ValueError) as error:
        raise CorpusError(f"cannot read {path}: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise CorpusError(f"{path} is not a manifest of tavrel-corpus encode")
    if manifest.get("version") != VERSION:
        raise CorpusError(
            f"{path} has version {manifest.get('version')}; "
            f"this tavrel-corpus reads version {VERSION}"
        )
    return manifest
