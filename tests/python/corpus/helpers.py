"""What the suites of the tavrel-corpus command share: the generated
corpus, the command run as a user runs it, its output read back, and kills
of a run at a chosen moment."""

from __future__ import annotations

import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
from array import array
from collections.abc import Callable
from pathlib import Path

import pytest

CHAT = (
    "<|im_start|>user\nHow does the tokenizer merge pairs? 🙂 Déjà vu, schön.<|im_end|>\n"
    "<|im_start|>assistant\nIt counts pairs: नमस्ते, привет, 👋🏽 and e\u0301 stay whole.<|im_end|>\r\n"
)
# Letters the training text lacks: the model encodes them as "oov", which
# decodes to nothing.
UNKNOWN = "αβγδεζ"
# Small pieces and shards, so that a small corpus makes many of each.
SMALL = ["--piece-bytes", "512", "--shard-tokens", "1000"]
WORDS = ["the", "cat", "sat", "on", "mat", "schön", "привет", "👋🏽", "e\u0301", "日本"]


def json_bytes(text: str) -> bytes:
    """The bytes the JSON readers give for a str of a record: UTF-8, each
    lone surrogate (which UTF-8 cannot hold) as the byte 0xFF, which reads
    as one U+FFFD."""
    return b"\xff".join(part.encode() for part in re.split("[\ud800-\udfff]", text))


def records(seed: int, count: int) -> list[str]:
    """Documents of random words and lines, some longer than a piece."""
    rng = random.Random(seed)
    return [
        "\n".join(
            " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 12)))
            for _ in range(rng.choice([1, 2, 3, 60]))
        )
        for _ in range(count)
    ]


def jsonl(texts: list[str]) -> bytes:
    return b"".join(json.dumps({"id": k, "text": t}).encode() + b"\n" for k, t in enumerate(texts))


def compress(data: bytes, suffix: str) -> bytes:
    import bz2
    import gzip
    import lzma

    if suffix == ".zst":
        zstandard = pytest.importorskip("zstandard", reason="needs zstandard")
        return zstandard.ZstdCompressor().compress(data)
    return {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress}[suffix](data)


def write_parquet(path: Path, texts: list[str | None], row_group: int = 7) -> None:
    pyarrow = pytest.importorskip("pyarrow", reason="needs pyarrow")
    parquet = pytest.importorskip("pyarrow.parquet", reason="needs pyarrow")

    table = pyarrow.table({"id": list(range(len(texts))), "text": texts})
    parquet.write_table(table, path, row_group_size=row_group)


def string_array(values: list[bytes], large: bool = False):  # type: ignore[no-untyped-def]
    """A string array of any bytes, valid UTF-8 or not, as other writers of
    Parquet files may leave it."""
    pyarrow = pytest.importorskip("pyarrow", reason="needs pyarrow")
    offsets = array("q" if large else "i", [0])
    for value in values:
        offsets.append(offsets[-1] + len(value))
    kind = pyarrow.large_string() if large else pyarrow.string()
    buffers = [None, pyarrow.py_buffer(offsets.tobytes()), pyarrow.py_buffer(b"".join(values))]
    return pyarrow.Array.from_buffers(kind, len(values), buffers)


# Each input of the corpus and the bytes of its documents.
DOCUMENTS: dict[str, list[bytes]] = {}


def make_corpus(root: Path) -> Path:
    """A folder of every kind of input: chat lines with markers, a file of
    lines made of random words, ill-formed bytes, letters the model does not
    know, a line far longer than a piece, no final line feed, an empty file;
    JSON Lines plain and compressed (names in any case, in a subfolder), a
    Parquet file of several row groups; and a file of no input kind."""
    rng = random.Random(7)
    lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 12))) for _ in range(900)]
    files = {
        "a.txt": CHAT.encode() * 60,
        "b/c.txt": "\n".join(lines).encode() + b" ill-formed \xff\xe2\x82 end",
        "b/d.txt": ("long " + " ".join(UNKNOWN) + " ").encode() * 150
        + b"a" * 2000
        + "\n".join(UNKNOWN).encode(),
        "b/empty.txt": b"",
        "notes.md": b"left out",
    }
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
        if name.endswith(".txt"):
            DOCUMENTS[str(root / name)] = [data]
    kinds = [
        ("r/one.jsonl", ""),
        ("r/two.NDJSON.gz", ".gz"),
        ("r/s/three.Jsonl.ZST", ".zst"),
        ("r/s/four.jsonl.bz2", ".bz2"),
        ("r/s/five.jsonl.xz", ".xz"),
    ]
    for seed, (name, suffix) in enumerate(kinds):
        texts = records(seed, 25) + ["", CHAT, "lone \ud800 surrogate"]
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(compress(jsonl(texts), suffix) if suffix else jsonl(texts))
        DOCUMENTS[str(root / name)] = [json_bytes(t) for t in texts]
    texts = records(9, 40)
    write_parquet(root / "r" / "six.parquet", list(texts))
    DOCUMENTS[str(root / "r" / "six.parquet")] = [t.encode() for t in texts]
    return root


def corpus_files(corpus: Path) -> list[Path]:
    return sorted(Path(p) for p in DOCUMENTS if Path(p).is_relative_to(corpus))


def tavrel_corpus(*args: object, **options) -> subprocess.CompletedProcess:
    """Runs the command; its output as text unless text=False."""
    options = {"text": True, **options}
    return subprocess.run(
        [sys.executable, "-m", "tavrel_corpus", *map(str, args)],
        capture_output=True,
        timeout=300,
        **options,
    )


def start(*args: object) -> subprocess.Popen[bytes]:
    return subprocess.Popen(
        [sys.executable, "-m", "tavrel_corpus", *map(str, args)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def output_of(folder: Path) -> tuple[dict, bytes]:
    """The manifest and the shards' bytes joined in manifest order; checks
    that the folder holds nothing else."""
    manifest = json.loads((folder / "manifest.json").read_text())
    files = [f for s in manifest["shards"] for f in s["files"]]
    assert sorted(os.listdir(folder)) == sorted(files + ["manifest.json"])
    return manifest, b"".join((folder / n).read_bytes() for n in files)


def document_ends(folder: Path) -> list[int]:
    """The document ends of an output of the default format, from its
    shards' indexes, as offsets in all its ids."""
    manifest = json.loads((folder / "manifest.json").read_text())
    ends, first = [], 0
    for shard in manifest["shards"]:
        index = (folder / shard["files"][1]).read_bytes()
        ends += [first + e for e in struct.unpack(f"<{len(index) // 8}Q", index)]
        first += shard["tokens"]
    return ends


def as_earlier_release(manifest: dict) -> None:
    """Makes `manifest` one that a release before the digest wrote:
    version 2, without a digest."""
    del manifest["digest"]
    manifest["version"] = 2


def copy_folder(source: Path, target: Path) -> None:
    target.mkdir()
    for name in os.listdir(source):
        (target / name).write_bytes((source / name).read_bytes())


def children(pid: int) -> list[int]:
    """The processes `pid` started (none once it has ended)."""
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
        return [int(c) for t in tasks for c in (t / "children").read_text().split()]
    except OSError:
        return []


def wait_until_gone(pids: list[int]) -> None:
    deadline = time.monotonic() + 30
    while any(Path(f"/proc/{p}").exists() for p in pids):
        assert time.monotonic() < deadline, "a worker outlived its killed parent"
        time.sleep(0.01)


def kill_when(run: subprocess.Popen[bytes], ready: Callable[[], bool]) -> None:
    """SIGKILLs `run` once `ready()` holds (or it has ended), and waits for
    its child processes to go."""
    while run.poll() is None and not ready():
        time.sleep(0.002)
    workers = children(run.pid)
    run.send_signal(signal.SIGKILL)
    run.wait()
    wait_until_gone(workers)


def kill_after_shards(run: subprocess.Popen[bytes], out: Path, shards: int) -> None:
    """SIGKILLs `run` once the manifest in `out` lists `shards` shards (at
    once for 0, or when it has ended), and waits for its workers to go."""

    def listed() -> bool:
        try:
            return len(json.loads((out / "manifest.json").read_text())["shards"]) >= shards
        except (OSError, ValueError):
            return False

    kill_when(run, lambda: shards == 0 or listed())
