"""manifest.json: what an output folder of `tavrel-corpus encode` holds.

    {"format": "tavrel-corpus ids", "version": 2, "dtype": "<u2",
     "model_sha256": ..., "model": PATH, "vocab_size": N,
     "special_tokens": {TEXT: ID}, "eos_id": ID, "bos_id": ID,
     "options": {"encoding": ..., "piece_bytes": N, "shard_tokens": N, "format": ...,
                 "text_field": ..., "split": ..., "skip_bad_records": B,
                 "eos": ..., "bos": ..., "chat_markers": B},
     "inputs": [{"path": ..., "size": N, "fingerprint": ..., "kind": ...,
                 "compression": ..., "tokens": [A, B], "documents": N}],
     "shards": [{"files": [NAME, ...], "tokens": N, "documents": N, "size": N}],
     "tokens": N, "documents": N, "text_bytes": N, "replaced_bytes": N,
     "unknown_clusters": N, "unknown_share": X, "skipped_records": N,
     "complete": true}

`shards` lists the complete shards in order, each with its files (the ids
first); an input's `tokens` is its range [A, B) in the concatenation of all
shards. Until the run ends, `next` says where the next shard begins and the
counts so far, and the totals are missing.
The file is only ever replaced whole (written beside, flushed, renamed), so
a reader sees the old manifest or the new one.
"""

from __future__ import annotations

import json
import os
import re
from json.encoder import encode_basestring_ascii as _string
from pathlib import Path
from typing import Any

from .errors import CorpusError

MANIFEST = "manifest.json"
FORMAT = "tavrel-corpus ids"
VERSION = 2
TEMPORARY = ".tmp"
_OURS = re.compile(r"(manifest\.json|shard-\d{5,}\.(bin|index|idx))(\.tmp)?")

Manifest = dict[str, Any]


def is_ours(name: str) -> bool:
    return _OURS.fullmatch(name) is not None


def sync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def replace_file(path: Path, data: bytes) -> None:
    """Writes `data` to `path` through a temporary file beside it: a crash
    leaves the old file or the new one."""
    temporary = path.with_name(path.name + TEMPORARY)
    try:
        with temporary.open("wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
        sync_folder(path.parent)
    except OSError as error:
        raise CorpusError(f"cannot write {path}: {error.strerror or error}") from None


def _indented(value: Any, indent: str) -> str:
    """`json.dumps(value, indent=1)` for a value nested at `indent`: the same
    text for the dicts, lists, strings, integers, booleans and None of a
    manifest, several times faster than the json encoder's pure-Python path,
    which is what it takes for indented text; anything else is left to it."""
    kind = type(value)
    if kind is str:
        return _string(value)
    if kind is int:
        return int.__repr__(value)
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    inner = indent + " "
    # Strings and integers, most of a manifest's values, are written inline
    # rather than through a call each.
    if kind is list:
        if not value:
            return "[]"
        items = [
            inner
            + (
                _string(v)
                if type(v) is str
                else int.__repr__(v)
                if type(v) is int
                else _indented(v, inner)
            )
            for v in value
        ]
        return "[\n" + ",\n".join(items) + "\n" + indent + "]"
    if kind is dict and all(type(k) is str for k in value):
        if not value:
            return "{}"
        items = [
            inner
            + _string(k)
            + ": "
            + (
                _string(v)
                if type(v) is str
                else int.__repr__(v)
                if type(v) is int
                else "null"
                if v is None
                else _indented(v, inner)
            )
            for k, v in value.items()
        ]
        return "{\n" + ",\n".join(items) + "\n" + indent + "}"
    # JSON text holds no line feed but between items.
    return json.dumps(value, indent=1).replace("\n", "\n" + indent)


_INPUT_KEYS = ("path", "size", "fingerprint", "kind", "compression", "tokens", "documents")


def _input_text(entry: Any, indent: str) -> str:
    """`_indented(entry, indent)` for an entry of "inputs", a template
    filled in where it has the usual keys and types: a manifest holds one
    for each input file, and there may be a hundred thousand."""
    if type(entry) is not dict or tuple(entry) != _INPUT_KEYS:
        return _indented(entry, indent)
    path, size, fingerprint, kind, compression, tokens, documents = entry.values()
    if not (
        type(path) is str
        and type(size) is int
        and (type(fingerprint) is str or fingerprint is None)
        and type(kind) is str
        and type(compression) is str
        and type(documents) is int
        and (tokens is None or (type(tokens) is list and [type(t) for t in tokens] == [int, int]))
    ):
        return _indented(entry, indent)
    i = indent + " "
    span = "null" if tokens is None else f"[\n{i} {tokens[0]},\n{i} {tokens[1]}\n{i}]"
    return (
        f'{{\n{i}"path": {_string(path)},\n{i}"size": {size},\n'
        f'{i}"fingerprint": {"null" if fingerprint is None else _string(fingerprint)},\n{i}"kind": {_string(kind)},\n'
        f'{i}"compression": {_string(compression)},\n{i}"tokens": {span},\n'
        f'{i}"documents": {documents}\n{indent}}}'
    )


def manifest_text(manifest: Manifest) -> str:
    """`json.dumps(manifest, indent=1)`, the same text."""
    inputs = manifest.get("inputs")
    if type(inputs) is not list or not inputs or not all(type(k) is str for k in manifest):
        return _indented(manifest, "")
    entries = "[\n" + ",\n".join(["  " + _input_text(e, "  ") for e in inputs]) + "\n ]"
    parts = [
        " " + _string(k) + ": " + (entries if k == "inputs" else _indented(v, " "))
        for k, v in manifest.items()
    ]
    return "{\n" + ",\n".join(parts) + "\n}"


def write_manifest(folder: Path, manifest: Manifest) -> None:
    replace_file(folder / MANIFEST, (manifest_text(manifest) + "\n").encode())


def read_manifest(folder: Path) -> Manifest:
    """The manifest of an output folder. Raises CorpusError when it is
    missing, unreadable or not one of ours."""
    path = folder / MANIFEST
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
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
