"""manifest.json: what an output folder of `tavrel-corpus encode` holds, as
typed records read and written here only.

    {"format": "tavrel-corpus ids", "version": 3, "dtype": "<u2",
     "model_sha256": ..., "model": PATH, "vocab_size": N,
     "special_tokens": {TEXT: ID}, "eos_id": ID, "bos_id": ID,
     "options": {"encoding": ..., "piece_bytes": N, "shard_tokens": N, "format": ...,
                 "document_cuts": "safe", "text_field": ..., "split": ...,
                 "skip_bad_records": B, "eos": ..., "bos": ..., "chat_markers": B,
                 (with --shuffle, a split or --name: "shuffle", "shuffle_window",
                  "val_fraction", "val_documents", "val_seed", "name"),
                 "marker_tokens": [TEXT],
                 "tokenizer_name_or_path": PATH (the datatrove layout only)},
     "inputs": [{"path": ..., "size": N, "fingerprint": ..., "kind": ...,
                 "compression": ..., "tokens": [A, B], "documents": N}],
     "shards": [{"files": [NAME, ...], "tokens": N, "documents": N, "size": N,
                 "fingerprints": [...], "split": ...}],
     "tokens": N, "documents": N, "complete": true, "started": [NAME, ...],
     "skipped_files": [{"path": ..., "reason": ...}], "warnings": [TEXT, ...],
     "val_threshold": [...] (--val-documents only),
     "text_bytes": N, "replaced_bytes": N, "unknown_clusters": N, "unknown_share": X,
     "skipped_records": N, "markers_replaced": N,
     "splits": {SPLIT: {"shards": N, "documents": N, "tokens": N}} (a split only)}

`shards` lists the complete shards in order, each with its files (the ids
first) and their fingerprints; an input's `tokens` is its range [A, B) in
the concatenation of all shards. With --shuffle, a split or --name
(reorder.py) each shard has a `split` and a `.docs` file (last in
`files`), an input's `tokens` is null, and `splits` counts each split's
shards, documents and ids. Until the run ends, `next` (ResumeState) says
where the next shard begins and the counts so far, and the totals are
missing.

`started` names the objects of the shard after the last listed one (of
each shard a window completes, with --shuffle or a split) that a run on
an object store is about to upload under their own names, before a
manifest lists them; the manifest that lists them names none, and a
local run's is always empty. An unlisted object that it names is the
only kind a resume removes; any other named like a shard is refused. A
manifest without it (version 2, or version 3 of a release before it) is
read as None: its run may have left the objects named as the next shard,
and a resume removes those, saying so.

Version 3 is the one this code writes; it reads versions 2 and 3.
Another version, or a file that is not one of ours, is refused with its
path. `digest` is "sha256:" and the SHA-256 of the manifest's canonical
JSON (content_digest: keys sorted, no white space, the digest left out): a
manifest changed after its run wrote it, by hand or by damage, is refused
with its path rather than resumed or read. Version 3 differs from version
2 in that and `started`: it always carries both, and one without its
digest is refused as changed, one without `started` as damaged. Earlier releases wrote version 2, the last with a
digest (checked as in version 3), the others without: what those left
out is read as absent (a shard's fingerprints, the skipped files and
warnings, `next`'s count of replaced markers). A digest proves nothing
against a hand that computes it again, so whether digest or not the
counts are checked against each other and against the sizes of the files
they list (manifest_checks.py), and each listed shard's recorded size
must be that of its ids.

The file is only ever replaced whole (written beside, flushed, renamed; on an
object store one PUT: `Folder.put`), so a reader sees the old manifest or the
new one.
"""

from __future__ import annotations

import hashlib
import json
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import orjson

from ..errors import CorpusError
from .manifest_checks import check_counts, check_size
from .storage import TEMPORARY, Folder

MANIFEST = "manifest.json"
FORMAT = "tavrel-corpus ids"
VERSION = 3  # written; every manifest of it carries its digest
READ_VERSIONS = (2, 3)
DTYPE = "<u2"
DIGEST = "digest"
_OURS = re.compile(
    r"(manifest\.json|shard-\d{5,}\.(bin|index|idx)|\d{5,}_unshuffled\.ds(\.index|\.metadata)?)"
    r"(\.tmp)?"
)
# The shards of a run with --shuffle, a split or --name (reorder.py).
_NAMED = re.compile(
    r"[A-Za-z0-9][A-Za-z0-9._-]*[-_]\d{5,}(_text_document)?\.(bin|index|idx|docs)(\.tmp)?"
)


def is_ours(name: str) -> bool:
    return _OURS.fullmatch(name) is not None or _NAMED.fullmatch(name) is not None


@dataclass
class InputEntry:
    """An input as listed: what --resume compares, and once the run is
    done its range of ids and its documents."""

    path: str
    size: int
    fingerprint: str | None  # None where the listing left it to the reading
    kind: str
    compression: str
    tokens: list[int] | None = None  # [A, B); None in a reordered run
    documents: int = 0

    def as_json(self) -> dict[str, Any]:
        return {
            "path": self.path,
            "size": self.size,
            "fingerprint": self.fingerprint,
            "kind": self.kind,
            "compression": self.compression,
            "tokens": self.tokens,
            "documents": self.documents,
        }

    @classmethod
    def from_json(cls, entry: dict[str, Any]) -> InputEntry:
        return cls(
            str(entry["path"]),
            int(entry["size"]),
            entry.get("fingerprint"),
            str(entry["kind"]),
            str(entry["compression"]),
            entry.get("tokens"),
            int(entry.get("documents", 0)),
        )


@dataclass
class ShardEntry:
    """A complete shard: its files (the ids first), in the run's order."""

    files: list[str]
    tokens: int
    documents: int
    size: int | None  # of the ids file on disk
    fingerprints: list[str] | None = None  # of each file; None: an earlier release's
    split: str | None = None  # reorder.py's runs with a split

    def as_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "files": self.files,
            "tokens": self.tokens,
            "documents": self.documents,
            "size": self.size,
        }
        if self.fingerprints is not None:
            out["fingerprints"] = self.fingerprints
        if self.split is not None:
            out["split"] = self.split
        return out

    @classmethod
    def from_json(cls, entry: dict[str, Any]) -> ShardEntry:
        return cls(
            [str(n) for n in entry["files"]],
            int(entry["tokens"]),
            int(entry["documents"]),
            entry.get("size"),
            entry.get("fingerprints"),
            entry.get("split"),
        )


# The counts of text a run keeps, in `next` while it runs and among the
# totals once it is done.
COUNTS = ("text_bytes", "replaced_bytes", "unknown_clusters", "skipped_records", "markers_replaced")


@dataclass
class Window:
    """Where reorder.py's writer resumes: the window being written."""

    first: int  # the window's first piece
    window: int  # its number
    written: dict[str, int]  # ids of each split's run of it already written
    records: dict[str, int]  # per input, its records before the window
    counter: int  # the next shard number to give
    open_indexes: list[int]  # the numbers of the shards open, per split


@dataclass
class ResumeState:
    """`next`: where the next shard begins (a piece, and how many of its
    ids are already written), and the counts of the pieces before it."""

    piece: int = 0
    skip: int = 0
    text_bytes: int = 0
    replaced_bytes: int = 0
    unknown_clusters: int = 0
    skipped_records: int = 0
    markers_replaced: int = 0
    input_ends: dict[str, list[int]] = field(default_factory=dict)  # input -> [end, documents]
    window: Window | None = None

    def add(self, counts: dict[str, int]) -> None:
        for key in COUNTS:
            setattr(self, key, getattr(self, key) + counts.get(key, 0))

    def as_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "piece": self.piece,
            "skip": self.skip,
            **{key: getattr(self, key) for key in COUNTS},
            "input_ends": self.input_ends,
        }
        if self.window is not None:
            w = self.window
            out.update(
                first=w.first,
                window=w.window,
                written=w.written,
                records=w.records,
                counter=w.counter,
                open_indexes=w.open_indexes,
            )
        return out

    @classmethod
    def from_json(cls, state: dict[str, Any]) -> ResumeState:
        window = None
        if "open_indexes" in state:
            window = Window(
                int(state["first"]),
                int(state["window"]),
                {str(k): int(v) for k, v in state["written"].items()},
                {str(k): int(v) for k, v in state["records"].items()},
                int(state["counter"]),
                [int(k) for k in state["open_indexes"]],
            )
        counts = {key: int(state.get(key, 0)) for key in COUNTS}
        return cls(
            piece=int(state["piece"]),
            skip=int(state["skip"]),
            **counts,
            input_ends={str(k): [int(n) for n in v] for k, v in state["input_ends"].items()},
            window=window,
        )


@dataclass
class Totals:
    """The counts of a finished run (ResumeState's, and the share of ids
    that stand for clusters the model does not know)."""

    text_bytes: int
    replaced_bytes: int
    unknown_clusters: int
    unknown_share: float
    skipped_records: int
    markers_replaced: int

    def as_json(self) -> dict[str, Any]:
        return {
            "text_bytes": self.text_bytes,
            "replaced_bytes": self.replaced_bytes,
            "unknown_clusters": self.unknown_clusters,
            "unknown_share": self.unknown_share,
            "skipped_records": self.skipped_records,
            "markers_replaced": self.markers_replaced,
        }

    @classmethod
    def from_json(cls, manifest: dict[str, Any]) -> Totals:
        return cls(
            int(manifest["text_bytes"]),
            int(manifest["replaced_bytes"]),
            int(manifest["unknown_clusters"]),
            float(manifest["unknown_share"]),
            int(manifest["skipped_records"]),
            int(manifest.get("markers_replaced", 0)),
        )


@dataclass
class Manifest:
    """A run's manifest: the model and options that decide its bytes, its
    inputs and complete shards, and either where it goes on (`next`) or,
    once it is complete, its totals."""

    model_sha256: str
    model: str
    vocab_size: int
    special_tokens: dict[str, int]
    eos_id: int | None
    bos_id: int | None
    options: dict[str, Any]  # compared whole on --resume
    inputs: list[InputEntry]
    shards: list[ShardEntry] = field(default_factory=list)
    tokens: int = 0
    documents: int = 0
    complete: bool = False
    next: ResumeState | None = field(default_factory=ResumeState)
    skipped_files: list[dict[str, str]] | None = None
    warnings: list[str] | None = None
    val_threshold: list[int] | None = None
    totals: Totals | None = None
    splits: dict[str, dict[str, int]] | None = None
    started: list[str] | None = field(default_factory=list)  # None: not recorded

    @property
    def layout(self) -> str:
        return str(self.options["format"])

    @property
    def tokenizer_name(self) -> str:
        """The model a datatrove shard's metadata names ("" in the other
        layouts): part of the shards' bytes."""
        return str(self.options.get("tokenizer_name_or_path", ""))

    @property
    def state(self) -> ResumeState:
        """`next`, of a run that is not complete."""
        assert self.next is not None, "a complete run has no state to resume"
        return self.next

    def as_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "format": FORMAT,
            "version": VERSION,
            "dtype": DTYPE,
            "model_sha256": self.model_sha256,
            "model": self.model,
            "vocab_size": self.vocab_size,
            "special_tokens": self.special_tokens,
            "eos_id": self.eos_id,
            "bos_id": self.bos_id,
            "options": self.options,
            "inputs": [i.as_json() for i in self.inputs],
            "shards": [s.as_json() for s in self.shards],
            "tokens": self.tokens,
            "documents": self.documents,
            "complete": self.complete,
            "started": self.started or [],
        }
        if self.next is not None:
            out["next"] = self.next.as_json()
        if self.skipped_files is not None:
            out["skipped_files"] = self.skipped_files
        if self.warnings is not None:
            out["warnings"] = self.warnings
        if self.val_threshold is not None:
            out["val_threshold"] = self.val_threshold
        if self.totals is not None:
            out.update(self.totals.as_json())
        if self.splits is not None:
            out["splits"] = self.splits
        return out

    @classmethod
    def from_json(cls, manifest: dict[str, Any]) -> Manifest:
        """The manifest of version 2 or 3 `manifest`; KeyError, TypeError or
        ValueError where it lacks what that version holds."""
        complete = bool(manifest["complete"])
        return cls(
            str(manifest["model_sha256"]),
            str(manifest["model"]),
            int(manifest["vocab_size"]),
            {str(k): int(v) for k, v in manifest["special_tokens"].items()},
            manifest.get("eos_id"),
            manifest.get("bos_id"),
            dict(manifest["options"]),
            [InputEntry.from_json(i) for i in manifest["inputs"]],
            [ShardEntry.from_json(s) for s in manifest["shards"]],
            int(manifest["tokens"]),
            int(manifest["documents"]),
            complete,
            None if complete else ResumeState.from_json(manifest["next"]),
            manifest.get("skipped_files"),
            manifest.get("warnings"),
            manifest.get("val_threshold"),
            Totals.from_json(manifest) if complete else None,
            manifest.get("splits"),
            # Version 3 always records it; only version 2 may lack it.
            _started(
                manifest["started"] if manifest["version"] == VERSION else manifest.get("started")
            ),
        )


def _started(names: Any) -> list[str] | None:
    if names is None:
        return None
    if not isinstance(names, list):
        raise ValueError("started is not a list of names")
    return [str(n) for n in names]


def manifest_bytes(manifest: dict[str, Any]) -> bytes:
    """The manifest as JSON, indented by two spaces, ending with a line
    feed. orjson writes it, ten times faster than the json module: a
    manifest holds an entry for each input file, and there may be a hundred
    thousand. json writes what orjson refuses, such as a path that is not
    UTF-8 (Python holds its bytes as lone surrogates)."""
    try:
        return orjson.dumps(manifest, option=orjson.OPT_INDENT_2 | orjson.OPT_APPEND_NEWLINE)
    except TypeError:
        return (json.dumps(manifest, indent=2) + "\n").encode()


def content_digest(manifest: dict[str, Any]) -> str:
    """The digest of a manifest's content: SHA-256 of its JSON with sorted
    keys and no white space, its own digest left out. orjson writes it, and
    json what orjson refuses: which of them depends on the content alone,
    so the digest of a manifest read back is that of the one written."""
    body = {k: v for k, v in manifest.items() if k != DIGEST}
    try:
        data = orjson.dumps(body, option=orjson.OPT_SORT_KEYS)
    except TypeError:
        text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        data = text.encode("utf-8", "surrogatepass")
    return "sha256:" + hashlib.sha256(data).hexdigest()


def signed_bytes(content: dict[str, Any]) -> bytes:
    """manifest_bytes() of `content` with its digest."""
    content[DIGEST] = content_digest(content)
    return manifest_bytes(content)


def write_manifest(folder: Folder, manifest: Manifest) -> bytes:
    """Replaces the folder's manifest whole (Folder.put: beside, flushed,
    renamed), with the digest of its content; returns the bytes written."""
    data = signed_bytes(manifest.as_json())
    _put(folder, data)
    return data


def write_started(folder: Folder, written: bytes, names: list[str]) -> None:
    """Writes again the manifest `written` (the bytes write_manifest() or
    signed_bytes() gave), naming `names` as started (the module's
    docstring): the run's account as of its last listed shard, whatever it
    has counted since."""
    content = json.loads(written)
    content.pop(DIGEST, None)
    content["started"] = names
    _put(folder, signed_bytes(content))


class ShardListing:
    """Writes a run's manifests: each that lists a shard, and before it, on
    an object store, the last one written again, naming as `started` the
    objects about to take their names (one more PUT a shard)."""

    def __init__(self, folder: Folder, manifest: Manifest) -> None:
        self.folder = folder
        # The bytes of the manifest last written, or as the run began.
        self.written = signed_bytes(manifest.as_json()) if folder.remote else None

    def start(self, names: list[str]) -> None:
        """Records `names` as started; they are uploaded next."""
        if self.written is not None:
            write_started(self.folder, self.written, names)

    def write(self, manifest: Manifest) -> None:
        data = write_manifest(self.folder, manifest)
        if self.written is not None:
            self.written = data


def _put(folder: Folder, data: bytes) -> None:
    try:
        folder.put(MANIFEST, data, TEMPORARY)
    except OSError as error:
        raise CorpusError(
            f"cannot write {folder.location(MANIFEST)}: {error.strerror or error}"
        ) from None


def read_manifest(folder: Folder | Path | str) -> dict[str, Any]:
    """The manifest of an output folder (a path, a URL or a Folder), as the
    JSON object it holds, less its digest. Raises CorpusError when it is
    missing, unreadable, not one of ours, of another version, changed after
    its run wrote it or damaged (load_manifest)."""
    return _read(folder)[0]


def load_manifest(folder: Folder | Path | str) -> Manifest:
    """read_manifest() as a Manifest."""
    return _read(folder)[1]


def _read(folder: Folder | Path | str) -> tuple[dict[str, Any], Manifest]:
    """The manifest's JSON object and its Manifest; refuses one that lacks
    what its version holds or whose counts disagree with each other or with
    its files (manifest_checks.py), digest or not."""
    if not isinstance(folder, Folder):
        folder = Folder(folder)
    content = _content(folder)[0]
    try:
        manifest = Manifest.from_json(content)
        for shard in manifest.shards:
            check_size(manifest.layout, shard)
        check_counts(folder, manifest)
        return content, manifest
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        what = f"no {error}" if isinstance(error, KeyError) else str(error)
        raise CorpusError(
            f"{folder.location(MANIFEST)} is damaged ({what}): move it away, "
            "or choose another folder"
        ) from None


def _content(folder: Folder) -> tuple[dict[str, Any], bool]:
    """The JSON object of the folder's manifest, less its digest, once the
    digest is found to match; and whether it had one."""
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
    version = manifest.get("version")
    if not isinstance(version, int) or isinstance(version, bool):
        raise CorpusError(
            f"{path} has version {json.dumps(version)}, which is not an integer: "
            "not a manifest this tavrel-corpus wrote"
        )
    if version not in READ_VERSIONS:
        raise CorpusError(
            f"{path} has version {version}; this tavrel-corpus reads versions "
            f"{' and '.join(map(str, READ_VERSIONS))}"
        )
    digest = manifest.pop(DIGEST, None)
    changed = (
        f"{path} does not match its digest"
        if digest is not None and digest != content_digest(manifest)
        else f"{path} has no digest, which every manifest of version {version} holds"
        if digest is None and version >= 3
        else None
    )
    if changed:
        raise CorpusError(
            f"{changed}: it was changed after its run wrote it "
            "(by hand or by damage), so it is not trusted: move the folder away, "
            "or encode into another folder"
        )
    return manifest, digest is not None
