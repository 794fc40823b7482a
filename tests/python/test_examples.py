"""The example scripts and the README's quick start, run as a user runs
them, on small folders."""

from __future__ import annotations

import struct
import subprocess
import sys
from pathlib import Path

import pytest

import tavrel

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"

CHAT = (
    "<|im_start|>user\nHow does the tokenizer merge pairs? 🙂 Déjà vu, schön.<|im_end|>\n"
    "<|im_start|>assistant\nIt counts pairs: नमस्ते, привет, 👋🏽 and e\u0301 stay whole.<|im_end|>\n"
)

# The corpus folder: path -> bytes. Repeated text, so training merges pairs.
CORPUS = {
    "a.txt": CHAT.encode() * 12,
    "b/c.txt": ("Windows lines\r\nend in CR LF\r\n" * 12).encode() + b"no final line feed",
    "b/empty.txt": b"",
    "d.txt": b"ill-formed \xff\xfe bytes and a long line " + b"word " * 40 + b"x" * 100 + b"\n",
    "notes.md": b"not a text file: left out",
}


def expected_text(files: dict[str, bytes]) -> str:
    """The training file's text as training sees it: the .txt files in path
    order, each ending in a line feed, ill-formed bytes as U+FFFD, chat
    markers as "^"."""
    parts = [data + (b"\n" if data and not data.endswith(b"\n") else b"")
             for name, data in sorted(files.items()) if name.endswith(".txt")]
    text = b"".join(parts).decode("utf-8", "replace")
    return text.replace("<|im_start|>", "^").replace("<|im_end|>", "^")


def make_folder(root: Path, files: dict[str, bytes]) -> Path:
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    return root


def encode_corpus(*args: object) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / "encode_corpus.py"), *map(str, args)],
        capture_output=True, text=True, timeout=300,
    )


def read_ids(path: Path) -> list[int]:
    data = path.read_bytes()
    assert len(data) % 2 == 0
    return [i for (i,) in struct.iter_unpack("<H", data)]


class TestEncodeCorpus:
    @pytest.mark.parametrize("piece_bytes", [16, 65536], ids=["small-pieces", "default"])
    def test_ids_decode_to_the_corpus(self, tmp_path, piece_bytes):
        corpus = make_folder(tmp_path / "corpus", CORPUS)
        work, out = tmp_path / "work", tmp_path / "ids.bin"
        result = encode_corpus(corpus, out, work, "--piece-bytes", piece_bytes)
        assert result.returncode == 0, result.stderr

        model = tavrel.load_from_file(str(work / "tokenizer"))
        ids = read_ids(out)
        expected = expected_text(CORPUS)
        assert model.decode(ids) == expected
        assert len(ids) < len(expected)  # merges were learned and applied
        assert (work / "corpus.txt").read_bytes().decode("utf-8", "replace").replace(
            "<|im_start|>", "^").replace("<|im_end|>", "^") == expected
        # encode's diagnostics went nowhere; the script's own lines came after.
        assert "bytes are =>" not in result.stdout and "Counter are" not in result.stdout
        assert f"wrote {len(ids)} ids" in result.stdout.splitlines()[-1]
        assert "100.0%" in result.stderr
        assert not out.with_name(out.name + ".partial").exists()

    def test_continues_from_a_model(self, tmp_path):
        chat, greek = {"a.txt": CHAT.encode() * 12}, {"b.txt": "Ελληνικά κείμενα. ".encode() * 20}
        first, second = make_folder(tmp_path / "first", chat), make_folder(tmp_path / "second", greek)
        assert encode_corpus(first, tmp_path / "1.bin", tmp_path / "w1").returncode == 0
        result = encode_corpus(second, tmp_path / "2.bin", tmp_path / "w2",
                               "--model", tmp_path / "w1" / "tokenizer")
        assert result.returncode == 0, result.stderr

        old = tavrel.load_from_file(str(tmp_path / "w1" / "tokenizer"))
        new = tavrel.load_from_file(str(tmp_path / "w2" / "tokenizer"))
        # Training only adds: every old id keeps its text, and new ones come.
        assert set(old.vocab()) < set(new.vocab())
        assert all(new.decode([i]) == old.decode([i]) for i in old.vocab())
        assert new.decode(read_ids(tmp_path / "2.bin")) == expected_text(greek)
        assert old.decode(read_ids(tmp_path / "1.bin")) == expected_text(chat)

    @pytest.mark.parametrize(
        "files, message",
        [({"notes.md": b"text"}, "no file matches"), ({"a.txt": b""}, "corpus is empty")],
        ids=["no-match", "empty"],
    )
    def test_refuses_a_corpus_without_text(self, tmp_path, files, message):
        corpus = make_folder(tmp_path / "corpus", files)
        result = encode_corpus(corpus, tmp_path / "ids.bin", tmp_path / "work")
        assert result.returncode != 0
        assert message in result.stderr
        assert not (tmp_path / "ids.bin").exists()


def quick_start() -> str:
    """The first Python block of the README's quick start."""
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Quick start"):]
    start = section.index("```python\n") + len("```python\n")
    return section[start:section.index("```", start)]


class TestReadme:
    def test_quick_start_runs(self, tmp_path):
        result = subprocess.run([sys.executable, "-c", quick_start()], cwd=tmp_path,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        assert (tmp_path / "run" / "tokenizer").exists()

    def test_quick_start_type_checks(self, tmp_path):
        pytest.importorskip("mypy", reason="needs mypy")
        (tmp_path / "quick_start.py").write_text(quick_start())
        (tmp_path / "mypy.ini").write_text("[mypy]\n")
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini", "quick_start.py"],
            cwd=tmp_path, capture_output=True, text=True, timeout=600,
        )
        assert result.returncode == 0, result.stdout + result.stderr
