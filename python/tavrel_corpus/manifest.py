"""manifest.json: what an output folder of `tavrel-corpus encode` holds.

    {"format": "tavrel-corpus ids", "version": 1, "dtype": "<u2",
     "model_sha256": ..., "model": PATH,
     "options": {"encoding": ..., "piece_bytes": N, "shard_bytes": N},
     "inputs": [{"path": ..., "size": N, "fingerprint": ..., "tokens": [A, B]}],
     "shards": [{"file": NAME, "tokens": N, "input": I, "offset": N, "bytes": N}],
     "tokens": N, "complete": true}

`shards` lists the complete shards in order; an input's `tokens` is its
range [A, B) in the concatenation of all shards (null until the run ends).
The file is only ever replaced whole (written beside, flushed, renamed), so
a reader sees the old manifest or the new one.
"""

from __future__ import annotations

import json
import os
import re
from pathlib import Path
from typing import Any

from .errors import CorpusError

MANIFEST = "manifest.json"
FORMAT = "tavrel-corpus ids"
VERSION = 1
TEMPORARY = ".tmp"
_OURS = re.compile(r"(manifest\.json|shard-\d{5,}\.bin)(\.tmp)?")

Manifest = dict[str, Any]


def shard_name(index: int) -> str:
    return f"shard-{index:05d}.bin"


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
    with temporary.open("wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    sync_folder(path.parent)


def write_manifest(folder: Path, manifest: Manifest) -> None:
    replace_file(folder / MANIFEST, (json.dumps(manifest, indent=1) + "\n").encode())


def read_manifest(folder: Path) -> Manifest:
    """The manifest of an output folder. Raises CorpusError when it is
    missing, unreadable or not one of ours."""
    path = folder / MANIFEST
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise CorpusError(f"{folder} holds no {MANIFEST}: not an output of tavrel-corpus encode") \
            from None
    except (OSError, ValueError) as error:
        raise CorpusError(f"cannot read {path}: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise CorpusError(f"{path} is not a manifest of tavrel-corpus encode")
    if manifest.get("version") != VERSION:
        raise CorpusError(f"{path} has version {manifest.get('version')}; "
                          f"this tavrel-corpus reads version {VERSION}")
    return manifest
