"""The tavrel-corpus command, run as a user runs it, on small generated
corpora: training in a child process, encoding on worker processes and on a
real Dask cluster on the loopback address, kills and resumes, decoding, and
the inputs it refuses."""

from __future__ import annotations

import codecs
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import time
from array import array
from collections.abc import Callable
from pathlib import Path

import pytest
import train_oracle as oracle
from conftest import drop_file_permission_override, model_bytes, require_permission_bits
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavrel
from tavrel_corpus import Tokenizer, _codec, normalise, read_tokens
from tavrel_corpus.errors import CorpusError
from tavrel_corpus.io import documents as reading
from tavrel_corpus.io import inputs as inputs_module
from tavrel_corpus.io.cuts import Segment
from tavrel_corpus.io.inputs import Input, find_inputs
from tavrel_corpus.io.manifest import manifest_bytes
from tavrel_corpus.io.shards import FORMATS
from tavrel_corpus.pipeline.encoders import core_encoder
from tavrel_corpus.pipeline.feed import Feed
from tavrel_corpus.pipeline.piece_codec import Marks, PieceOutput, encode_piece
from tavrel_corpus.pipeline.plan import Piece
from tavrel_corpus.pipeline.schedule import Schedule, local_schedule
from tavrel_corpus.pipeline.workers import PIPE_BYTES, read_files, widen_pipes
from tavrel_corpus.tokenizer.encodings import ENCODINGS
from tavrel_corpus.tokenizer.model import read_model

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


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> Path:
    return make_corpus(tmp_path_factory.mktemp("corpus"))


@pytest.fixture(scope="module")
def trained(tmp_path_factory, corpus) -> tuple[Path, subprocess.CompletedProcess[str]]:
    """A model trained by the command on a.txt and b/c.txt without byte
    fallback (so the letters of UNKNOWN stay unknown), and the command's
    result."""
    out = tmp_path_factory.mktemp("train") / "model"
    result = tavrel_corpus(
        "train", corpus / "a.txt", corpus / "b" / "c.txt", "--out", out, "--no-byte-fallback"
    )
    assert result.returncode == 0, result.stderr
    return out, result


@pytest.fixture(scope="module")
def model(trained) -> Path:
    return trained[0] / "tokenizer"


@pytest.fixture(scope="module")
def reference(tmp_path_factory, corpus, model) -> Path:
    """The corpus encoded in one worker process, uninterrupted."""
    out = tmp_path_factory.mktemp("reference") / "ids"
    result = tavrel_corpus("encode", model, corpus, "--out", out, "--workers", 1, *SMALL)
    assert result.returncode == 0, result.stderr
    return out


@pytest.fixture(scope="module")
def references(tmp_path_factory, corpus, model, reference) -> dict[str, Path]:
    """The corpus encoded in one worker process in each format."""
    folders = {"tavrel": reference}
    for layout in FORMATS[1:]:
        out = tmp_path_factory.mktemp(layout) / "ids"
        result = tavrel_corpus(
            "encode", model, corpus, "--out", out, "--workers", 1, *SMALL, "--format", layout
        )
        assert result.returncode == 0, result.stderr
        folders[layout] = out
    return folders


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


@pytest.fixture(scope="module")
def dask_scheduler() -> str:
    """The address of a LocalCluster of two worker processes on the loopback
    address, run in a process of its own for the module's tests."""
    pytest.importorskip("distributed", reason="needs Dask distributed")
    code = (
        "import sys\n"
        "from distributed import LocalCluster\n"
        "if __name__ == '__main__':\n"
        "    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,\n"
        "                      host='127.0.0.1', dashboard_address=None) as cluster:\n"
        "        print(cluster.scheduler_address, flush=True)\n"
        "        sys.stdin.read()\n"
    )
    cluster = subprocess.Popen(
        [sys.executable, "-c", code],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert cluster.stdout is not None and cluster.stdin is not None
    address = cluster.stdout.readline().strip()
    try:
        assert address.startswith("tcp://127.0.0.1:"), address
        yield address
    finally:
        cluster.stdin.close()
        try:
            cluster.wait(timeout=60)
        except subprocess.TimeoutExpired:
            cluster.kill()
            cluster.wait()
        cluster.stdout.close()


class TestTrain:
    def test_trains_on_the_inputs_joined(self, tmp_path, corpus, trained):
        out, result = trained
        # The same model as Data.train on the files joined, each ending in a
        # line feed.
        joined = tmp_path / "joined.txt"
        data = [p.read_bytes() for p in (corpus / "a.txt", corpus / "b" / "c.txt")]
        joined.write_bytes(b"".join(d if d.endswith(b"\n") else d + b"\n" for d in data))
        (tmp_path / "empty").write_bytes(model_bytes())
        subprocess.run(
            [
                sys.executable,
                "-c",
                "import tavrel; tavrel.load_from_file('empty').train('joined.txt', False, 'log')",
            ],
            cwd=tmp_path,
            check=True,
            stdout=subprocess.DEVNULL,
        )
        assert oracle.parse_model((out / "tokenizer").read_bytes()) == oracle.parse_model(
            (tmp_path / "tokenizer").read_bytes()
        )

        assert sorted(os.listdir(out)) == [
            "tokenizer",
            "train.json",
            "train.log",
        ]  # the joined input is gone
        assert (out / "train.log").read_text().startswith("Just Started\n")
        vocabulary = len(tavrel.load_from_file(str(out / "tokenizer")).vocab())
        header, row = result.stdout.splitlines()[:2]  # one chunk
        assert header.split()[:3] == ["chunk", "bytes", "new"]
        assert row.split()[:4] == [
            "0",
            f"{sum(map(len, data)) + 1:,}",
            f"{vocabulary - 1:,}",
            f"{vocabulary:,}",
        ]
        assert "100%" in result.stderr

    def test_plots_per_chunk(self, tmp_path, corpus):
        pytest.importorskip("matplotlib", reason="needs matplotlib")
        plot = tmp_path / "growth.png"
        result = tavrel_corpus("train", corpus / "a.txt", "--out", tmp_path / "m", "--plot", plot)
        assert result.returncode == 0, result.stderr
        assert plot.read_bytes().startswith(b"\x89PNG")

    def test_stops_when_the_id_space_is_full(self, tmp_path):
        # 70,000 distinct characters in one chunk: the ids run out before the
        # chunk ends, so no model is written.
        letters = [chr(c) for c in range(0x4E00, 0x9FFF)] + [
            chr(c) for c in range(0x20000, 0x2C000)
        ]
        (tmp_path / "cjk.txt").write_text("".join(letters[:70_000]), encoding="utf-8")
        result = tavrel_corpus("train", tmp_path / "cjk.txt", "--out", tmp_path / "m")
        assert result.returncode == 1
        assert "the token id space is full (65,536 ids)" in result.stderr
        assert "no model was written" in result.stderr
        assert not (tmp_path / "m" / "tokenizer").exists()

    def test_trains_on_the_documents_of_every_kind(self, tmp_path, corpus):
        """JSON Lines (compressed or not) and Parquet: their documents, each
        ending in a line feed, are what Data.train reads."""
        inputs = [p for p in corpus_files(corpus) if not p.name.endswith(".txt")]
        out = tmp_path / "m"
        result = tavrel_corpus("train", *inputs, "--out", out, "--no-byte-fallback")
        assert result.returncode == 0, result.stderr
        joined = b"".join(
            d if d.endswith(b"\n") else d + b"\n" for p in inputs for d in DOCUMENTS[str(p)] if d
        )
        (tmp_path / "joined.txt").write_bytes(joined)
        (tmp_path / "empty").write_bytes(model_bytes())
        subprocess.run(
            [
                sys.executable,
                "-c",
                "import tavrel; tavrel.load_from_file('empty').train('joined.txt', False, 'log')",
            ],
            cwd=tmp_path,
            check=True,
            stdout=subprocess.DEVNULL,
        )
        assert oracle.parse_model((out / "tokenizer").read_bytes()) == oracle.parse_model(
            (tmp_path / "tokenizer").read_bytes()
        )

    def test_sample_of_whole_documents(self, tmp_path, corpus):
        inputs = [p for p in corpus_files(corpus) if not p.name.endswith(".txt")]
        total = sum(len(d) + 1 for p in inputs for d in DOCUMENTS[str(p)])
        runs = {}
        for name, seed in [("a", 1), ("b", 1), ("c", 2)]:
            result = tavrel_corpus(
                "train",
                *inputs,
                "--out",
                tmp_path / name,
                "--sample-bytes",
                total // 3,
                "--seed",
                seed,
            )
            assert result.returncode == 0, result.stderr
            trained = int(result.stdout.split("trained on ")[1].split(" bytes")[0].replace(",", ""))
            assert total // 6 < trained < total // 2
            runs[name] = (tmp_path / name / "tokenizer").read_bytes()
        assert oracle.parse_model(runs["a"]) == oracle.parse_model(runs["b"])
        assert oracle.parse_model(runs["a"]) != oracle.parse_model(runs["c"])

    def test_relative_paths(self, tmp_path, corpus):
        shutil.copy(corpus / "a.txt", tmp_path / "a.txt")
        first = tavrel_corpus("train", "a.txt", "--out", "m", cwd=tmp_path)
        assert first.returncode == 0, first.stderr
        again = tavrel_corpus(
            "train", "a.txt", "--out", "n", "--model", "m/tokenizer", cwd=tmp_path
        )
        assert again.returncode == 0, again.stderr
        encoded = tavrel_corpus("encode", "n/tokenizer", "a.txt", "--out", "ids", cwd=tmp_path)
        assert encoded.returncode == 0, encoded.stderr
        decoded = tavrel_corpus("decode", "ids", cwd=tmp_path / "n", text=False)
        assert decoded.returncode == 1 and b"no manifest.json" in decoded.stderr
        decoded = tavrel_corpus("decode", "../ids", cwd=tmp_path / "n", text=False)
        assert decoded.stdout == normalise((tmp_path / "a.txt").read_bytes()).encode()

    @pytest.mark.slow
    def test_killed_training_leaves_no_model_and_runs_again(self, tmp_path):
        rng = random.Random(3)
        block = "\n".join(" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(9000))
        (tmp_path / "big.txt").write_text(block * 40)  # about 12 MB: four chunks
        out = tmp_path / "m"
        run = start("train", tmp_path / "big.txt", "--out", out)
        log = out / "train.log"
        kill_when(run, lambda: log.exists() and b"Saved Successfully" in log.read_bytes())
        assert not (out / "tokenizer").exists()
        result = tavrel_corpus("train", tmp_path / "big.txt", "--out", out)
        assert result.returncode == 0, result.stderr
        assert sorted(os.listdir(out)) == ["tokenizer", "train.json", "train.log"]

    @pytest.mark.parametrize(
        "added",
        [["--no-byte-fallback"], ["--special", "<|endoftext|>", "--byte-fallback"]],
        ids=["plain", "tokens"],
    )
    def test_vocab_size_keeps_the_first_ids(self, tmp_path, corpus, model, added):
        clusters = len(oracle.parse_model(model.read_bytes())[2])  # with "oov"
        tokens = "--special" in added
        size = clusters + 40 + (257 if tokens else 0)  # every cluster and 40 merges
        out = tmp_path / "m"
        inputs = [corpus / "a.txt", corpus / "b" / "c.txt"]
        result = tavrel_corpus("train", *inputs, "--out", out, "--vocab-size", size, *added)
        assert result.returncode == 0, result.stderr
        assert f"holds its first {size:,} ids" in result.stdout
        assert sorted(os.listdir(out)) == ["tokenizer", "train.json", "train.log"]
        cut = out / "tokenizer"
        data = cut.read_bytes()
        if not tokens:
            assert data == _codec.cut_model(model.read_bytes(), size)
        assert _codec.cut_model(data, size) == data
        encoder = _codec.Encoder(data)
        assert encoder.vocab_size == size
        assert encoder.merges == 40
        assert encoder.byte_fallback == tokens
        assert encoder.special_tokens == ({"<|endoftext|>": 1} if tokens else {})
        # Text of known clusters encodes below the size and back, both ways.
        text = normalise((corpus / "a.txt").read_bytes())
        for ids, back in [
            (tavrel.load_from_file(str(cut)).encode(text), tavrel.load_from_file(str(cut)).decode),
            (encoder.encode(text).tolist(), encoder.decode),
        ]:
            assert max(ids) < size
            assert back(ids) == text
        encoded = tavrel_corpus("encode", cut, corpus, "--out", tmp_path / "ids", "--workers", 1)
        assert encoded.returncode == 0, encoded.stderr
        manifest, _ = output_of(tmp_path / "ids")
        assert manifest["vocab_size"] <= size
        assert max(read_tokens(tmp_path / "ids")) < size

    def test_vocab_size_stops_training_once_reached(self, tmp_path):
        rng = random.Random(4)
        block = "\n".join(" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(9000))
        data = (block * 40).encode()  # about 12 MB: four chunks
        (tmp_path / "big.txt").write_bytes(data)
        (tmp_path / "first.txt").write_bytes(data[: _codec.CHUNK_BYTES])
        first = tavrel_corpus("train", tmp_path / "first.txt", "--out", tmp_path / "one")
        assert first.returncode == 0, first.stderr
        after_one_chunk = (tmp_path / "one" / "tokenizer").read_bytes()
        size = _codec.Encoder(after_one_chunk).vocab_size - 5
        out = tmp_path / "m"
        result = tavrel_corpus("train", tmp_path / "big.txt", "--out", out, "--vocab-size", size)
        assert result.returncode == 0, result.stderr
        assert "stopped training after" in result.stdout
        assert (out / "tokenizer").read_bytes() == _codec.cut_model(after_one_chunk, size)
        assert sorted(os.listdir(out)) == ["tokenizer", "train.json", "train.log"]

    @pytest.mark.parametrize("above", [0, 70_000])
    def test_vocab_size_above_the_model_changes_nothing(self, tmp_path, corpus, model, above):
        size = above or _codec.Encoder(model.read_bytes()).vocab_size
        out = tmp_path / "m"
        inputs = [corpus / "a.txt", corpus / "b" / "c.txt"]
        result = tavrel_corpus(
            "train", *inputs, "--out", out, "--vocab-size", size, "--no-byte-fallback"
        )
        assert result.returncode == 0, result.stderr
        assert oracle.parse_model((out / "tokenizer").read_bytes()) == oracle.parse_model(
            model.read_bytes()
        )

    @pytest.mark.parametrize(
        "arguments, message",
        [
            (["--vocab-size", "0"], "argument --vocab-size: invalid integer of at least 1 value"),
            (["--vocab-size", "-3"], "argument --vocab-size: invalid integer of at least 1"),
            (
                ["--special", "<|a|>", "--special", "<|b|>", "--vocab-size", "2"]
                + ["--no-byte-fallback"],
                '--vocab-size 2: a vocabulary of 2 ids cannot hold the model\'s "oov" entry, '
                "special tokens and byte tokens, which take the ids below 3: give at least 3",
            ),
            (["--byte-fallback", "--vocab-size", "256"], "give at least 257"),
            (["--vocab-size", "100"], "give at least 257 (--no-byte-fallback leaves out"),
        ],
    )
    def test_vocab_size_too_small_is_refused(self, tmp_path, corpus, arguments, message):
        out = tmp_path / "m"
        result = tavrel_corpus("train", corpus / "a.txt", "--out", out, *arguments)
        assert result.returncode == 2
        assert message in result.stderr
        assert not out.exists()

    @pytest.mark.parametrize("option, fallback", [([], True), (["--no-byte-fallback"], False)])
    def test_byte_fallback_by_default(self, tmp_path, corpus, option, fallback):
        out = tmp_path / "m"
        result = tavrel_corpus("train", corpus / "a.txt", "--out", out, *option)
        assert result.returncode == 0, result.stderr
        tok = Tokenizer.from_file(out / "tokenizer")
        assert tok.byte_fallback == fallback
        assert json.loads((out / "train.json").read_text())["byte_fallback"] == fallback
        unseen = "¿Qué tal? … 日本語 👋🏽"
        assert (tok.decode(tok.encode(unseen)) == unseen) == fallback

    def test_chat_markers_of_the_start_model_stay_edges(self, tmp_path):
        """Cut there, the parts trained as documents, never made "^"; also
        where a marker straddles the cut between two reading blocks."""
        block = 1 << 20
        text = CHAT.encode() * 50 + b"x" * (block - 5) + b"<|im_end|>tail<|im_start|>"
        (tmp_path / "chat.txt").write_bytes(text)
        markers = ["--special", "<|im_start|>", "--special", "<|im_end|>"]
        out = tmp_path / "m"
        result = tavrel_corpus(
            "train", tmp_path / "chat.txt", "--out", out, *markers, "--no-byte-fallback"
        )
        assert result.returncode == 0, result.stderr
        assert "202 chat markers" in result.stdout
        parts = re.split(rb"<\|im_start\|>|<\|im_end\|>", text)
        joined = b"".join(p if p.endswith(b"\n") else p + b"\n" for p in parts if p)
        (tmp_path / "joined.txt").write_bytes(joined)
        start = _codec.add_tokens(model_bytes(), ["<|im_start|>", "<|im_end|>"], False)
        (tmp_path / "start").write_bytes(start)
        subprocess.run(
            [
                sys.executable,
                "-c",
                "import tavrel; tavrel.load_from_file('start').train('joined.txt', False, 'log')",
            ],
            cwd=tmp_path,
            check=True,
            stdout=subprocess.DEVNULL,
        )
        trained = oracle.parse_model((out / "tokenizer").read_bytes())
        assert "^" not in trained[2]
        assert trained == oracle.parse_model((tmp_path / "tokenizer").read_bytes())

    def test_vocab_size_takes_its_text_from_all_over_the_corpus(self, tmp_path):
        # Files of 1 and 1.6 MB, each of letters of its own: 600 ids are
        # reached in the first chunk, which in path order holds three of them
        # (whether the training is stopped then or ends first, the model
        # keeps the ids it had at 600).
        alphabets = ["abcdefghij", "абвгдежзик", "αβγδεζηθικ", "אבגדהוזחטי"]
        rng = random.Random(8)
        (tmp_path / "c").mkdir()
        for k, letters in enumerate(alphabets):
            words = ["".join(rng.choices(letters, k=rng.randint(2, 6))) for _ in range(300)]
            lines = (" ".join(rng.choices(words, k=8)) for _ in range(50_000))
            data = "\n".join(lines).encode()[: 1_600_000 if k else 1_000_000]
            (tmp_path / "c" / f"{k}.txt").write_bytes(data.rsplit(b"\n", 1)[0] + b"\n")
        out = tmp_path / "m"
        result = tavrel_corpus(
            "train", tmp_path / "c", "--out", out, "--split", "line", "--vocab-size", 600
        )
        assert result.returncode == 0, result.stderr
        texts = oracle.parse_model((out / "tokenizer").read_bytes())[2]
        assert all(letter in texts for letters in alphabets for letter in letters)
        record = json.loads((out / "train.json").read_text())
        assert (record["tokens"], record["vocab_size"], record["vocab_size_reached"]) == (
            600,
            600,
            True,
        )

    def test_vocab_size_goes_on_past_a_sample_that_falls_short(self, tmp_path):
        rng = random.Random(9)
        letters = "abcdefghijklmnopqrstuvwxyz\u00e9\u00f6\u0430\u0431\u0432\u03b1\u03b2"
        words = ["".join(rng.choices(letters, k=rng.randint(3, 9))) for _ in range(3000)]
        text = "\n".join(" ".join(rng.choices(words, k=10)) for _ in range(4000)) + "\n"
        (tmp_path / "in.txt").write_text(text, encoding="utf-8")
        sample = ["--split", "line", "--sample-bytes", len(text.encode()) // 10]
        alone = tavrel_corpus("train", tmp_path / "in.txt", "--out", tmp_path / "s", *sample)
        assert alone.returncode == 0, alone.stderr
        size = _codec.Encoder((tmp_path / "s" / "tokenizer").read_bytes()).vocab_size + 50
        out = tmp_path / "m"
        result = tavrel_corpus(
            "train", tmp_path / "in.txt", "--out", out, *sample, "--vocab-size", size
        )
        assert result.returncode == 0, result.stderr
        assert "training went on with" in result.stdout
        assert _codec.Encoder((out / "tokenizer").read_bytes()).vocab_size == size
        record = json.loads((out / "train.json").read_text())
        assert record["vocab_size_reached"] and record["trained_bytes"] > record["sample"]
        assert sorted(os.listdir(out)) == ["tokenizer", "train.json", "train.log"]

    @pytest.mark.parametrize(
        "option, size, why",
        [
            ([], 60_000, "as training on the whole corpus"),
            (["--sample-bytes", 4_000, "--split", "line"], 60_000, "a larger --sample-bytes"),
            # The id space caps the size, but this corpus falls short first.
            ([], 70_000, "the token ids cap --vocab-size at 65,536, and training on the whole"),
        ],
        ids=["corpus", "sample", "above-the-id-space"],
    )
    def test_vocab_size_out_of_reach_is_said(self, tmp_path, corpus, model, option, size, why):
        out = tmp_path / "m"
        inputs = [corpus / "a.txt", corpus / "b" / "c.txt"]
        result = tavrel_corpus("train", *inputs, "--out", out, "--vocab-size", size, *option)
        assert result.returncode == 0, result.stderr
        tokens = _codec.Encoder((out / "tokenizer").read_bytes()).vocab_size
        assert tokens < size
        note = f"--vocab-size {size:,} was not reached: the model has {tokens:,} ids"
        assert note in result.stdout and why in result.stdout
        assert "only 65,536 token ids" not in result.stdout
        record = json.loads((out / "train.json").read_text())
        assert (record["tokens"], record["vocab_size"], record["vocab_size_reached"]) == (
            tokens,
            size,
            False,
        )
        assert note in record["notes"][-1]

    @pytest.mark.parametrize("merges", [0, 100])
    def test_vocab_size_taken_by_clusters_is_said(self, tmp_path, merges):
        # 800 distinct CJK characters, all in the first chunk, are numbered
        # before any merge: 257 + 802 ids hold "oov", the byte tokens and
        # the clusters (with space and line feed).
        rng = random.Random(4)
        letters = [chr(0x4E00 + k) for k in range(800)]
        words = ["".join(rng.choices(letters, k=rng.randint(2, 4))) for _ in range(600)]
        lines = [" ".join(rng.choices(words, k=12)) for _ in range(3000)]
        (tmp_path / "in.txt").write_text("".join(letters) + "\n" + "\n".join(lines) + "\n")
        size = 600 if not merges else 257 + 802 + merges
        out = tmp_path / "m"
        result = tavrel_corpus("train", tmp_path / "in.txt", "--out", out, "--vocab-size", size)
        assert result.returncode == 0, result.stderr
        clusters = size - 257 - merges
        counts = f"{clusters:,} of its {size:,} ids are grapheme clusters, {merges:,} are merges"
        assert counts in result.stdout and "a larger --vocab-size" in result.stdout
        assert ("holds no merges" in result.stdout) == (merges == 0)
        assert counts in result.stderr and "warning" in result.stderr
        record = json.loads((out / "train.json").read_text())
        assert (record["clusters"], record["merges"], record["tokens"]) == (clusters, merges, size)
        assert any(counts in n for n in record["notes"])
        assert any(counts in w for w in record["warnings"])

    @pytest.mark.parametrize(
        "corpus_kind, sample_bytes, said",
        [
            ("few-large", 80_000, "far from the --sample-bytes 80,000 asked"),
            ("even", 150_000, None),
            ("even", 10_000_000, "fewer than --sample-bytes 10,000,000"),
        ],
    )
    def test_sample_far_from_its_size_is_said(self, tmp_path, corpus_kind, sample_bytes, said):
        rng = random.Random(6)
        words = ["".join(rng.choices("abcdefghijklmnop", k=rng.randint(2, 7))) for _ in range(500)]
        lines = [" ".join(rng.choices(words, k=20)) for _ in range(4000)]
        if corpus_kind == "few-large":  # three lines of 200 KB among short ones
            lines = lines[:2000] + [" ".join(rng.choices(words, k=40_000)) for _ in range(3)]
        (tmp_path / "in.txt").write_text("\n".join(lines) + "\n")
        for seed in (0, 1, 2):
            out = tmp_path / f"m{seed}"
            options = ["--split", "line", "--sample-bytes", sample_bytes, "--seed", seed]
            result = tavrel_corpus("train", tmp_path / "in.txt", "--out", out, *options)
            assert result.returncode == 0, result.stderr
            record = json.loads((out / "train.json").read_text())
            if said is None:
                assert record["notes"] == [], record["notes"]
                continue
            assert said in result.stdout and any(said in n for n in record["notes"])
            assert f"the sample holds {record['sample']:,} bytes" in result.stdout or (
                "training took all of them" in result.stdout
            )

    def test_sample_without_text_is_said_as_such(self, tmp_path, corpus):
        out = tmp_path / "m"
        result = tavrel_corpus("train", corpus / "a.txt", "--out", out, "--sample-bytes", 1)
        assert result.returncode == 1, result.stderr
        assert "the sample drawn with --sample-bytes 1 (--seed 0) holds no text" in result.stderr
        assert "give a larger --sample-bytes" in result.stderr
        assert "the inputs hold no text" not in result.stderr and "Traceback" not in result.stderr
        assert not (out / "tokenizer").exists()


class TestEncode:
    @pytest.mark.parametrize("layout", FORMATS)
    def test_same_bytes_however_run(
        self, tmp_path, corpus, model, references, dask_scheduler, layout
    ):
        expected = output_of(references[layout])
        for name, how in [("two", ["--workers", 2]), ("dask", ["--scheduler", dask_scheduler])]:
            result = tavrel_corpus(
                "encode", model, corpus, "--out", tmp_path / name, *how, *SMALL, "--format", layout
            )
            assert result.returncode == 0, result.stderr
            assert output_of(tmp_path / name) == expected, name

    def test_manifest_describes_the_run(self, corpus, model, reference):
        manifest, data = output_of(reference)
        files = corpus_files(corpus)
        # The identity of the model's content, its entries sorted.
        canonical = _codec.canonical_model_bytes(model.read_bytes())
        assert manifest["model_sha256"] == hashlib.sha256(canonical).hexdigest()
        assert [i["path"] for i in manifest["inputs"]] == [str(p) for p in files]
        assert [i["size"] for i in manifest["inputs"]] == [p.stat().st_size for p in files]
        # Taken where the workers read the files, they are those of the listing.
        assert [i["fingerprint"] for i in manifest["inputs"]] == [
            inputs_module.examine(str(p)).fingerprint for p in files
        ]
        assert manifest["options"] == {
            "encoding": "learned",
            "piece_bytes": 512,
            "shard_tokens": 1000,
            "format": "tavrel",
            "document_cuts": "safe",
            "text_field": "text",
            "split": "file",
            "skip_bad_records": False,
            "eos": None,
            "bos": None,
            "chat_markers": False,
            "marker_tokens": [],
        }
        assert manifest["complete"] and manifest["tokens"] == len(data) // 2 - 4 * sum(
            s["documents"] for s in manifest["shards"]
        )  # the index: 8 bytes a document
        assert [s["tokens"] for s in manifest["shards"][:-1]] == [1000] * (
            len(manifest["shards"]) - 1
        )
        assert sum(s["tokens"] for s in manifest["shards"]) == manifest["tokens"]
        documents = [DOCUMENTS[str(p)] for p in files]
        assert [i["documents"] for i in manifest["inputs"]] == [len(d) for d in documents]
        assert manifest["documents"] == sum(map(len, documents))
        assert manifest["vocab_size"] == len(tavrel.load_from_file(str(model)).vocab())
        assert manifest["text_bytes"] == sum(len(t) for d in documents for t in d)
        # Five lone surrogates, one replaced byte each, and "\xff\xe2\x82".
        assert manifest["replaced_bytes"] == 5 + 3
        # Each letter of UNKNOWN, 150 times and then once more, is unknown.
        assert manifest["unknown_clusters"] == 151 * len(UNKNOWN)
        assert manifest["skipped_records"] == 0
        # Token ranges follow each other; the empty file's is empty.
        ranges = [i["tokens"] for i in manifest["inputs"]]
        assert [r[0] for r in ranges[1:]] == [r[1] for r in ranges[:-1]]
        assert ranges[0][0] == 0 and ranges[-1][1] == manifest["tokens"]
        empty = ranges[[p.name for p in files].index("empty.txt")]
        assert empty[0] == empty[1]

    def test_ids_decode_to_the_normalised_input(self, corpus, model, reference):
        manifest, _ = output_of(reference)
        data = tavrel.load_from_file(str(model))
        remove_unknown = str.maketrans("", "", UNKNOWN)
        for entry in manifest["inputs"]:
            text = "".join(map(normalise, DOCUMENTS[entry["path"]]))
            ids = read_tokens(reference, *entry["tokens"])
            assert data.decode(ids) == text.translate(remove_unknown), entry["path"]
        # The whole output through the command (the model taken from the
        # manifest), and a slice of it.
        whole = tavrel_corpus("decode", reference, text=False)
        assert whole.returncode == 0, whole.stderr
        expected = "".join(normalise(t) for p in corpus_files(corpus) for t in DOCUMENTS[str(p)])
        assert whole.stdout.decode() == expected.translate(remove_unknown)
        part = tavrel_corpus("decode", model, reference, "--tokens", "100:-100", text=False)
        assert part.stdout.decode() == data.decode(read_tokens(reference)[100:-100])

    def test_exact_encoding(self, tmp_path, corpus, model, reference):
        """Data.encode's ids: more of them, the same text, recorded as such."""
        out = tmp_path / "exact"
        result = tavrel_corpus("encode", model, corpus, "--out", out, "--encoding", "exact", *SMALL)
        assert result.returncode == 0, result.stderr
        manifest, data = output_of(out)
        assert manifest["options"]["encoding"] == "exact"
        assert len(output_of(reference)[1]) < len(data)
        exact_text = tavrel_corpus("decode", model, out, text=False)
        learned_text = tavrel_corpus("decode", model, reference, text=False)
        assert exact_text.returncode == 0 and exact_text.stdout == learned_text.stdout
        # Resuming takes the encoding of the run it resumes, or refuses.
        refused = tavrel_corpus("encode", model, corpus, "--out", out, "--resume", *SMALL)
        assert refused.returncode != 0 and "other options" in refused.stderr

    @pytest.mark.parametrize(
        "moment, layout",
        [
            ("at once", "tavrel"),
            ("after a shard", "tavrel"),
            ("after half the shards", "tavrel"),
            ("after a shard", "llmc"),
            ("after half the shards", "megatron"),
            ("after a shard", "datatrove"),
            ("after half the shards", "datatrove"),
        ],
    )
    def test_killed_then_resumed_gives_the_same_bytes(
        self, tmp_path, corpus, model, references, moment, layout
    ):
        expected = output_of(references[layout])
        out = tmp_path / "ids"
        args = ("encode", model, corpus, "--out", out, "--workers", 2, *SMALL, "--format", layout)
        run = start(*args)
        wanted = {
            "at once": 0,
            "after a shard": 1,
            "after half the shards": len(expected[0]["shards"]) // 2,
        }[moment]
        kill_after_shards(run, out, wanted)

        if (out / "manifest.json").exists():
            refused = tavrel_corpus(*args)
            assert refused.returncode == 1 and "add --resume" in refused.stderr
        result = tavrel_corpus(*args, "--resume")
        assert result.returncode == 0, result.stderr
        assert output_of(out) == expected  # and no temporary file is left

    def test_a_failed_write_names_its_file_and_resume_finishes(self, tmp_path, corpus, model):
        """A file size limit (above the model's size, below a shard's) fails
        writes as a full disk does."""
        import resource

        size = model.stat().st_size + 100

        def limit() -> None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

        def encode(out: Path, *more: object, **options) -> subprocess.CompletedProcess:
            return tavrel_corpus(
                "encode",
                model,
                corpus,
                "--out",
                out,
                "--workers",
                1,
                "--shard-tokens",
                size,
                *more,
                **options,
            )

        failed = encode(tmp_path / "ids", preexec_fn=limit)
        assert failed.returncode == 1
        last = failed.stderr.rstrip().splitlines()[-1]
        assert last.startswith(f"tavrel-corpus: cannot write {tmp_path / 'ids'}/shard-"), last
        assert encode(tmp_path / "ids", "--resume").returncode == 0
        assert encode(tmp_path / "whole").returncode == 0
        assert output_of(tmp_path / "ids") == output_of(tmp_path / "whole")

    def test_resume_of_a_finished_run_changes_nothing(self, tmp_path, corpus, model, reference):
        copy = tmp_path / "ids"
        copy_folder(reference, copy)
        result = tavrel_corpus("encode", model, corpus, "--out", copy, "--resume", *SMALL)
        assert result.returncode == 0, result.stderr
        assert output_of(copy) == output_of(reference)

    def test_formats_follow_their_consumers_layouts(self, references):
        """llm.c's header and Megatron-Core's .idx, read by their published
        layouts; each holds the same ids as the default format, whose index
        gives the document ends."""
        manifest, _ = output_of(references["tavrel"])
        ids = read_tokens(references["tavrel"]).tobytes()
        ends = document_ends(references["tavrel"])
        assert len(ends) == manifest["documents"] and ends[-1] == manifest["tokens"]
        assert ends == sorted(ends)
        starts = [0] + ends[:-1]
        input_ends = [i["tokens"][1] for i in manifest["inputs"] if i["documents"]]
        assert set(input_ends) <= set(ends)

        llmc, _ = output_of(references["llmc"])
        joined = b""
        for shard in llmc["shards"]:
            data = (references["llmc"] / shard["files"][0]).read_bytes()
            magic, version, count = struct.unpack("<3i", data[:12])
            assert (magic, version, count) == (20240520, 1, shard["tokens"])
            assert data[12:1024] == bytes(1012) and len(data) == 1024 + 2 * count
            joined += data[1024:]
        assert joined == ids
        assert [s["tokens"] for s in llmc["shards"]] == [s["tokens"] for s in manifest["shards"]]

        megatron, _ = output_of(references["megatron"])
        joined, lengths = b"", []
        for shard in megatron["shards"]:
            data = (references["megatron"] / shard["files"][0]).read_bytes()
            index = (references["megatron"] / shard["files"][1]).read_bytes()
            assert index[:9] == b"MMIDIDX\x00\x00"
            version, dtype, sequences, documents = struct.unpack("<QBQQ", index[9:34])
            assert (version, dtype, documents) == (1, 8, sequences + 1)
            at = 34
            sizes = struct.unpack(f"<{sequences}i", index[at : at + 4 * sequences])
            at += 4 * sequences
            pointers = struct.unpack(f"<{sequences}q", index[at : at + 8 * sequences])
            at += 8 * sequences
            assert struct.unpack(f"<{documents}q", index[at:]) == tuple(range(documents))
            assert list(pointers) == [2 * sum(sizes[:k]) for k in range(sequences)]
            assert sum(sizes) == len(data) // 2 == shard["tokens"]
            assert shard["tokens"] >= 1000 or shard is megatron["shards"][-1]
            joined += data
            lengths += sizes
        assert joined == ids
        assert lengths == [e - s for s, e in zip(starts, ends)]

    def test_megatron_core_reads_the_megatron_shards(self, references):
        """Megatron-Core's own reader of indexed datasets, where it is
        installed (it needs torch): every shard opens, and its sequences are
        the documents of the default format, in order."""
        indexed = pytest.importorskip("megatron.core.datasets.indexed_dataset")
        ids = read_tokens(references["tavrel"])
        ends = document_ends(references["tavrel"])
        megatron, _ = output_of(references["megatron"])
        read, sizes = [], []
        for shard in megatron["shards"]:
            prefix = references["megatron"] / shard["files"][0].removesuffix(".bin")
            dataset = indexed.IndexedDataset(str(prefix))
            assert len(dataset) == len(dataset.document_indices) - 1
            for k in range(len(dataset)):
                read += dataset[k].tolist()
            sizes += dataset.sequence_lengths.tolist()
        assert read == ids.tolist()
        assert sizes == [e - s for s, e in zip([0] + ends[:-1], ends)]

    def test_documents_of_lines_and_paragraphs_never_merge_across(self, tmp_path, model):
        from tavrel_corpus._codec import Encoder

        text = b"the cat\n\nsat on\nthe mat\n \n\n\nschon\n"
        (tmp_path / "t.txt").write_bytes(text)
        encoder = Encoder(model.read_bytes())
        for split, documents in [
            ("line", [b"the cat", b"sat on", b"the mat", b" ", b"schon"]),
            ("paragraph", [b"the cat", b"sat on\nthe mat", b"schon"]),
            ("file", [text]),
        ]:
            out = tmp_path / split
            result = tavrel_corpus(
                "encode", model, tmp_path / "t.txt", "--out", out, "--split", split
            )
            assert result.returncode == 0, result.stderr
            manifest, _ = output_of(out)
            parts = [encoder.encode(d.decode()) for d in documents]
            assert read_tokens(out).tolist() == [i for p in parts for i in p], split
            index = (out / manifest["shards"][0]["files"][1]).read_bytes()
            ends = list(struct.unpack(f"<{len(index) // 8}Q", index))
            assert ends == [sum(map(len, parts[: k + 1])) for k in range(len(parts))], split

    def test_warns_of_unknown_clusters_and_replaced_bytes(self, tmp_path, model):
        (tmp_path / "binary.txt").write_bytes(bytes(range(256)) * 40)
        result = tavrel_corpus("encode", model, tmp_path / "binary.txt", "--out", tmp_path / "o")
        assert result.returncode == 0, result.stderr
        assert "warning: " in result.stderr and "clusters the model does not know" in result.stderr
        assert "bytes were not UTF-8 and became U+FFFD" in result.stderr
        manifest, _ = output_of(tmp_path / "o")
        assert manifest["replaced_bytes"] == 128 * 40
        assert 0 < manifest["unknown_share"] <= 1


# (case, file name, its content or a function of the folder making it, message)
BAD_RECORDS = [
    (
        "invalid JSON",
        "r.jsonl",
        b'{"text": "a"}\n{"text": \n',
        "r.jsonl, line 2: not a JSON object",
    ),
    (
        "no text field",
        "r.jsonl",
        b'{"text": "a"}\n\n{"body": "a"}\n',
        "r.jsonl, line 3: no field 'text'",
    ),
    (
        "text not a string",
        "r.ndjson",
        b'{"text": 5}\n{"text": "a"}\n',
        "line 1: field 'text' is not a string",
    ),
    ("not an object", "r.jsonl", b'{"text": "a"}\n[1]\n', "line 2: not a JSON object"),
    (
        "nested too deeply",
        "r.jsonl",
        b'{"text": "a"}\n{"a": ' + b"[" * 100_000 + b"]" * 100_000 + b', "text": "b"}\n',
        "line 2: not a JSON object (nested too deeply)",
    ),
    (
        "null row",
        "p.parquet",
        lambda path: write_parquet(path, ["a", "b", None]),
        "p.parquet, row 3: field 'text' is null",
    ),
    (
        "row not UTF-8",
        "p.parquet",
        lambda path: pytest.importorskip("pyarrow.parquet").write_table(
            pytest.importorskip("pyarrow").table({"text": string_array([b"a", b"b\xff", b"c"])}),
            path,
        ),
        "p.parquet, row 2: field 'text' is not UTF-8",
    ),
]
BAD_FILES = [
    ("not gzip", "r.jsonl.gz", b'{"text": "a"}\n', "cannot be read as JSON Lines in gz form"),
    ("not zstd", "r.txt.zst", b"plain text", "cannot be read as text in zst form"),
    ("not xz", "r.txt.xz", b"plain text", "cannot be read as text in xz form"),
    (
        "cut short",
        "r.jsonl.bz2",
        lambda path: path.write_bytes(compress(b'{"text": "a"}\n' * 100, ".bz2")[:-20]),
        "in bz2 form",
    ),
    ("not Parquet", "p.parquet", b"plain text", "cannot be read as a Parquet file"),
    (
        "no such column",
        "p.parquet",
        lambda path: (
            path.write_bytes(b"")
            or write_parquet(path.with_name("q.parquet"), ["a"])
            or path.unlink()
            or path.with_name("q.parquet").rename(path)
            or None
        ),
        None,
    ),
]


def replaced_by_decoding(data: bytes) -> int:
    """The bytes that UTF-8 decoding with replacement replaces."""
    count = 0

    def handler(error: UnicodeDecodeError) -> tuple[str, int]:
        nonlocal count
        count += error.end - error.start
        return "\ufffd", error.end

    codecs.register_error("test-count-replaced", handler)
    data.decode("utf-8", "test-count-replaced")
    return count


class TestPieceCodec:
    """A piece encoded in one call against each segment on its own."""

    @staticmethod
    def segments(rng: random.Random) -> list[Segment]:
        texts = [
            b"",
            CHAT.encode(),
            " ".join(UNKNOWN).encode(),
            b"ill-formed \xff\xe2\x82",
            "\u20ac".encode()[:2],
            b"\x80 tail",
            "e\u0301 \U0001f44b\U0001f3fd".encode(),
        ]
        segments = []
        for _ in range(600):
            parts = [
                rng.choice(texts) + " ".join(rng.choices(WORDS, k=rng.randint(0, 3))).encode()
                for _ in range(rng.choice([1, 1, 1, 2, 3]))
            ]
            segments += [Segment(part, k == 0, k == len(parts) - 1) for k, part in enumerate(parts)]
        # A piece may begin inside a document and end inside another.
        return [Segment(b"\x82 rest", False, True), *segments, Segment(b"head\xe2", True, False)]

    @staticmethod
    def each_on_its_own(tok: Tokenizer, marks: Marks, segments: list[Segment]) -> PieceOutput:
        """What Tokenizer.encode gives each segment, its kept markers
        allowed, the others read as text."""
        ids: list[int] = []
        ends = []
        kept = {m for m, _ in marks.markers}
        for data, first, last in segments:
            ids += [marks.bos] if first and marks.bos is not None else []
            text = data.decode("utf-8", "replace")
            ids += tok.encode(text, allowed_special=kept, disallowed_special=())
            ids += [marks.eos] if last and marks.eos is not None else []
            ends += [len(ids)] if last else []
        plain = [m.encode() for m in _codec.chat_markers if m not in kept]
        return PieceOutput(
            array("H", ids).tobytes(),
            ends,
            sum(replaced_by_decoding(s.data) for s in segments),
            sum(ids.count(u) for u in marks.unknown),
            markers_replaced=sum(s.data.count(m) for s in segments for m in plain),
        )

    @pytest.mark.parametrize("encoding", sorted(ENCODINGS))
    @pytest.mark.parametrize("edges", [False, True], ids=["plain", "bos-eos"])
    @pytest.mark.parametrize(
        "kept", [(), ("<|im_end|>",), _codec.chat_markers], ids=["no-markers", "end", "both"]
    )
    def test_one_call_gives_what_each_segment_gives(self, special, encoding, edges, kept):
        facts = read_model(special)
        ids_of = dict(facts.special_tokens)
        marks = Marks(
            ids_of["<|bos|>"] if edges else None,
            ids_of["<|endoftext|>"] if edges else None,
            tuple((m, ids_of[m]) for m in kept),
            unknown=facts.unknown_ids,
        )
        encoder = core_encoder(encoding, facts.data)
        segments = self.segments(random.Random(11))
        output = encode_piece(encoder, marks, segments)
        tok = Tokenizer(facts.data, encoding=encoding)
        assert output == self.each_on_its_own(tok, marks, segments)
        assert output.replaced > 0 and output.unknown > 0
        assert (output.markers_replaced > 0) == (len(kept) < 2)
        assert encode_piece(encoder, marks, []) == PieceOutput(b"", [], 0, 0)


@pytest.mark.parametrize(
    "reads_files, sizes, sent, tasks",
    [
        # Pieces that send their bytes: at most two pieces' worth a task.
        (True, [900] * 5, [900] * 5, [2, 2, 1]),
        # Pieces of small files send their paths only: sixteen a task.
        (True, [1000] * 20, [0] * 20, [16, 4]),
        (True, [1000] * 4, [0, 1000, 1000, 1000], [3, 1]),
        # Workers that take files as bytes count every byte.
        (False, [1000] * 20, [0] * 20, [2] * 10),
    ],
)
def test_a_task_sends_at_most_two_pieces_of_bytes(reads_files, sizes, sent, tasks):
    """What a local worker holds of its input at a time is bounded by two
    pieces, whatever the inputs."""

    class Workers:
        schedule = Schedule(window=1, task_bytes=2000, task_pieces=16, reads_files=reads_files)

    pieces = [Piece(k, size=z, sent=s) for k, (z, s) in enumerate(zip(sizes, sent))]
    runs = list(Feed(Workers(), pieces).jobs)
    assert [len(run) for run in runs] == tasks
    assert [p.index for run in runs for p in run] == list(range(len(pieces)))


class TestInputs:
    @pytest.mark.parametrize(
        "case, name, content, message",
        BAD_RECORDS + BAD_FILES,
        ids=[c[0] for c in BAD_RECORDS + BAD_FILES],
    )
    def test_bad_input_stops_with_its_place(self, tmp_path, model, case, name, content, message):
        path = tmp_path / "in" / name
        path.parent.mkdir()
        if callable(content):
            content(path)
        else:
            path.write_bytes(content)
        if message is None:  # read with a field the file lacks
            result = tavrel_corpus(
                "encode", model, path, "--out", tmp_path / "o", "--text-field", "body"
            )
            assert result.returncode == 1 and "has no column 'body'" in result.stderr
            return
        result = tavrel_corpus("encode", model, path, "--out", tmp_path / "o")
        assert result.returncode == 1, result.stderr
        assert message in result.stderr and str(path) in result.stderr
        assert result.stderr.rstrip().splitlines()[-1].startswith("tavrel-corpus: ")
        skipping = tavrel_corpus(
            "encode", model, path, "--out", tmp_path / "s", "--skip-bad-records"
        )
        if (case, name, content, message) in BAD_RECORDS:
            assert skipping.returncode == 0, skipping.stderr
            manifest, _ = output_of(tmp_path / "s")
            assert manifest["skipped_records"] == 1 and manifest["documents"] >= 1
        else:
            assert skipping.returncode == 1 and message in skipping.stderr

    @pytest.mark.parametrize("large", [False, True])
    @pytest.mark.parametrize("start, stop", [(0, 6), (2, 5), (5, 6), (3, 3)])
    def test_parquet_rows_are_the_bytes_of_their_strings(self, large, start, stop):
        """Rows cut from the column's buffers: slices (an offset into the
        buffers), nulls, empty strings, 64-bit offsets."""
        pyarrow = pytest.importorskip("pyarrow", reason="needs pyarrow")
        texts = ["caf\u00e9", None, "", "\U0001f600 b", None, "end"]
        column = pyarrow.array(texts, pyarrow.large_string() if large else pyarrow.string())
        column = column.slice(start, stop - start)
        expected = [None if t is None else t.encode() for t in texts[start:stop]]
        assert list(reading._column_texts(pyarrow, column)) == expected
        empty = pyarrow.array(["", None, ""], pyarrow.string())
        assert list(reading._column_texts(pyarrow, empty)) == [b"", None, b""]
        bad = list(reading._column_texts(pyarrow, string_array([b"a", b"\xe2\x82", b""], large)))
        assert bad[0] == b"a" and isinstance(bad[1], UnicodeDecodeError) and bad[2] == b""

    @pytest.mark.parametrize("block", [1, 5, 64, 1 << 20])
    def test_json_lines_read_in_blocks_are_those_of_json_loads(self, tmp_path, monkeypatch, block):
        """Each line, read in blocks of any size and parsed by orjson where it
        can be, gives the document or the error json.loads gives that line
        (without its line feed); in a line that is not UTF-8, the bytes of
        the text that are not are kept as they are."""
        lines = [
            b'{"text": "a"}\n',
            b' {"text": "b\\u00e9"} \r\n',
            b"\x0c\n",
            b"\n",
            b'{"text": "\\ud800 lone"}\n',
            b'{"text": "\xed\xa0\x80 encoded"}\n',
            b'\xef\xbb\xbf{"text": "after a BOM"}\n',
            b'{"text": "c"} {"text": "d"}\n',
            b'{"text": \n',
            b'{"text": "\xff"}\n',
            b'{"text": "e", "text": "f"}\n',
            b'{"text": "g", "text": 5}\n',
            b'{"text": 5, "text": "h"}\n',
            b'{"x": 1e400, "y": -1e-400, "text": "i"}\n',
            b'{"x": 123456789012345678901234567890, "text": "j"}\n',
            b'{"x": NaN, "text": "k"}\n',
            b'{"x": [' + b"[" * 500 + b"]" * 500 + b'], "text": "l"}\n',
            b'{"text": "m\\u0000\\/\\b\\ud83d\\ude00"}\r\n',
            b'{"text": "a\x00"}\n',
            b'{"text": "n",}\n',
            b"[1,\n",
            b"2]\n",
            b'"a\tb"\n',
            b"NaN\n",
            b'{"text": "' + b"long " * 40 + b'"}',
        ]
        data = b"".join(lines)
        path = tmp_path / "r.jsonl"
        path.write_bytes(data)
        expected: list[object] = []
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            raw = False
            try:
                # Strictly: the bytes of a surrogate are not UTF-8.
                record = json.loads(line.removesuffix(b"\n").decode(json.detect_encoding(line)))
            except UnicodeDecodeError:
                record = json.loads(line.removesuffix(b"\n").decode("utf-8", "surrogateescape"))
                raw = True
            except ValueError as error:
                expected.append((number, str(error)))
                continue
            text = record.get("text") if isinstance(record, dict) else None
            expected.append(
                (text.encode("utf-8", "surrogateescape") if raw else json_bytes(text))
                if isinstance(text, str)
                else number
            )

        monkeypatch.setattr(reading, "LINES_BLOCK", block)
        source = Input(path, len(data), "", "jsonl")
        tally = reading.Tally()
        got: list[object] = []
        options = reading.ReadOptions(skip_bad_records=True)
        original_bad = reading._bad

        def bad(source, where, what, options, tally):
            number = int(where.removeprefix("line "))
            got.append(
                (number, what.removeprefix("not a JSON object (")[:-1]) if "(" in what else number
            )
            original_bad(source, where, what, options, tally)

        monkeypatch.setattr(reading, "_bad", bad)
        for segment in reading.read_segments(source, options, 1 << 16, tally):
            got.append(segment.data)
        assert got == expected and tally.skipped == sum(not isinstance(e, bytes) for e in expected)

    @pytest.mark.parametrize(
        "line, plain",
        [
            (b'{"text": "a\\n\\u00e9\\ud83d\\ude00\\/"}', True),
            (b' {"id": [1, -2.5e3, {"text": 7}], "text": "x", "n": null} \r', True),
            (b'{"text": "e", "text": "f"}', True),
            (b'{"text": "\xc3\xa9\xf0\x9f\x98\x80 raw"}', True),
            (b'{"text": "\\ud800 lone"}', True),
            (b'{"text": "\\udc00 lone"}', True),
            (b'{"te\\u0078t": "escaped key"}', False),
            (b'{"text": "\xed\xa0\x80 encoded surrogate"}', True),
            (b'{"text": "\xff\xe2\x82 \\u00e9 not UTF-8"}', True),
            (b'{"text": "a", \xff "b": 1}', False),
            (b'{"x": NaN, "text": "k"}', False),
            (b'{"x": ' + b"1" * 101 + b', "text": "j"}', False),
            (b'{"x": ' + b"[" * 64 + b"]" * 64 + b', "text": "l"}', False),
            (b'{"text": "a"} x', False),
            (b'{"text": "a",}', False),
            (b'{"text": 5}', False),
            (b"", False),
        ],
    )
    def test_json_text_field_takes_the_plain_records(self, line, plain):
        """The fast reader gives the field of a plain record, and leaves any
        other line to the full JSON reader."""
        assert (_codec.json_text_field(line, "text") is not None) == plain

    @settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(data=st.data())
    def test_json_text_field_finds_what_json_loads_finds(self, data):
        """Where the fast reader gives a text, it is the one json.loads finds
        in the line; records written by json.dumps (ASCII or not) are all
        plain. Lines damaged byte by byte probe the grammar's edges."""
        leaf = (
            st.none()
            | st.booleans()
            | st.integers()
            | st.floats(allow_nan=False, allow_infinity=False)
            | st.text()
        )
        value = st.recursive(
            leaf,
            lambda inner: (
                st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3)
            ),
            max_leaves=8,
        )
        record = data.draw(st.dictionaries(st.sampled_from(["text", "id", "meta"]), value))
        if data.draw(st.booleans()):
            record["text"] = data.draw(st.text())
        ascii = data.draw(st.booleans())
        line = json.dumps(record, ensure_ascii=ascii).encode("utf-8", "surrogatepass")
        expected = record.get("text")
        if isinstance(expected, str):
            assert _codec.json_text_field(line, "text") == expected.encode()
        for _ in range(data.draw(st.integers(0, 3))):
            at = data.draw(st.integers(0, len(line)))
            byte = data.draw(st.sampled_from(b'"\\{}[],:0-eu \x00\x1f\x80\xed\xff'))
            cut = data.draw(st.integers(0, 1))
            line = line[:at] + bytes([byte]) + line[at + cut :]
        fast = _codec.json_text_field(line, "text")
        if fast is None:
            return
        assert fast == reading.record_text(memoryview(line), "text")
        try:
            record = json.loads(line.decode(json.detect_encoding(line)))
        except UnicodeDecodeError:
            return  # not UTF-8: what the Python reader gives is checked below
        assert isinstance(record, dict) and isinstance(record["text"], str)
        assert fast == json_bytes(record["text"])

    @pytest.mark.parametrize("key", [b"text", b"\\u0074ext"])  # native reader; Python one
    def test_a_surrogate_escaped_or_as_bytes_is_read_by_its_own_rule(self, key):
        """The bytes of a surrogate are no UTF-8, kept for the decoding to
        replace each; an escaped lone one is one byte 0xFF, one U+FFFD."""
        line = b'{"' + key + b'": "a\xed\xa0\x80b\\ud800c"}'
        assert reading.record_text(memoryview(line), "text") == b"a\xed\xa0\x80b\xffc"
        if key == b"text":
            assert _codec.json_text_field(line, "text") == b"a\xed\xa0\x80b\xffc"

    @settings(max_examples=300, deadline=None)
    @given(
        text=st.text(),
        ascii=st.booleans(),
        raw=st.lists(st.tuples(st.integers(0, 10**6), st.binary(min_size=1, max_size=3))),
    )
    def test_bytes_not_utf8_are_kept_alike_by_both_readers(self, text, ascii, raw):
        """Bytes that are not UTF-8 inside a JSON string: the native reader
        and the Python one (which reads a line with an escaped key) keep
        them as they are, beside any escape, and agree on every line."""
        body = json.dumps(text, ensure_ascii=ascii)[1:-1].encode("utf-8", "surrogatepass")
        for at, data in raw:
            at %= len(body) + 1
            body = body[:at] + data + body[at:]
        fast = _codec.json_text_field(b'{"text": "' + body + b'"}', "text")
        slow = reading.record_text(memoryview(b'{"\\u0074ext": "' + body + b'"}'), "text")
        if fast is not None:
            assert fast == slow
        if not raw:
            assert slow == text.encode("utf-8", "surrogatepass")

    @pytest.mark.parametrize("change", ["grown", "shrunk", "removed"])
    def test_a_file_changed_after_listing_is_refused_where_it_is_read(self, tmp_path, change):
        path = tmp_path / "a.txt"
        path.write_bytes(b"the cat sat\n")
        (whole,) = [
            w
            for w in [
                reading.whole_file(i, reading.ReadOptions(), 1 << 10) for i in find_inputs([path])
            ]
            if w is not None
        ]
        assert read_files([[whole]]) == [[Segment(b"the cat sat\n", True, True)]]
        if change == "removed":
            path.unlink()
        else:
            path.write_bytes(b"the cat sat on the mat\n" if change == "grown" else b"the cat\n")
        with pytest.raises(CorpusError) as error:
            read_files([[whole]])
        message = "cannot be read as text" if change == "removed" else "changed while it was read"
        assert message in str(error.value) and str(path) in str(error.value)

    @pytest.mark.skipif(not sys.platform.startswith("linux"), reason="pipe sizes are Linux's")
    def test_pipes_to_the_workers_hold_a_whole_task(self):
        """A task or result larger than a pipe crosses it in turns, each
        waiting for the other side to be scheduled: the worker idles."""
        import fcntl
        from concurrent.futures import ProcessPoolExecutor
        from multiprocessing import get_context

        if int(Path("/proc/sys/fs/pipe-max-size").read_text()) < PIPE_BYTES:
            pytest.skip("the system caps pipes below PIPE_BYTES")
        pool = ProcessPoolExecutor(1, mp_context=get_context("spawn"))
        try:
            widen_pipes(pool)
            for queue in (pool._call_queue, pool._result_queue):
                size = fcntl.fcntl(queue._writer.fileno(), fcntl.F_GETPIPE_SZ)
                assert size >= PIPE_BYTES > local_schedule(1, 1 << 18).task_bytes
        finally:
            pool.shutdown()

    @pytest.mark.parametrize("batch", [1, 3, 1000])
    def test_inputs_come_in_path_order_with_their_fingerprints(self, tmp_path, monkeypatch, batch):
        """Whatever the batches their files are examined in."""
        monkeypatch.setattr(inputs_module, "EXAMINE_BATCH", batch)
        names = [
            "b/z.txt",
            "a.TXT",
            "b/a/c.jsonl.gz",
            "b-c.txt",
            "b/y.md",
            "ab/x.ndjson",
            "b/a.txt",
        ]
        for k, name in enumerate(names):
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).write_bytes(b"x" * k)
        found = find_inputs([tmp_path, tmp_path / "b" / "y.md"])
        expected = [
            ("a.TXT", "text", ""),
            ("ab/x.ndjson", "jsonl", ""),
            ("b/a/c.jsonl.gz", "jsonl", ".gz"),
            ("b/a.txt", "text", ""),
            ("b/z.txt", "text", ""),
            ("b-c.txt", "text", ""),
            ("b/y.md", "text", ""),  # named directly
        ]
        assert [(i.path, i.kind, i.compression) for i in found] == [
            (str(tmp_path / name), kind, compression) for name, kind, compression in expected
        ]
        for i in found:
            data = Path(i.path).read_bytes()
            assert i.size == len(data)
            assert i.fingerprint == hashlib.sha256(str(len(data)).encode() + data).hexdigest()

    def test_small_text_files_are_only_looked_up(self, tmp_path):
        """Their fingerprints are left to the reading: fingerprint_of() of
        the bytes read, the same as the listing's, whole or sampled."""
        sizes = {"a.txt": 0, "b.txt": 100, "c.txt": 101, "d.jsonl": 50, "e.txt.gz": 50}
        for name, size in sizes.items():
            (tmp_path / name).write_bytes(b"x" * size)
        found = find_inputs([tmp_path], unread_text=100)
        assert [i.fingerprint is None for i in found] == [True, True, False, False, False]
        rng = random.Random(3)
        for size in (0, 1, 1 << 20, (1 << 20) + 1, 3 << 20):
            data = rng.randbytes(size)
            path = tmp_path / "sized.txt"
            path.write_bytes(data)
            assert (
                inputs_module.fingerprint_of(data) == inputs_module.examine(str(path)).fingerprint
            )

    @pytest.mark.parametrize("change", [None, "an encoded file"])
    def test_resume_checks_the_small_files_read_before(self, tmp_path, model, change):
        """Small text files get their fingerprints as the workers read them,
        so a stopped run's manifest has them for the files read so far: a
        resume checks those, and gives the bytes of a run never stopped."""
        corpus = tmp_path / "many"
        rng = random.Random(5)
        for k in range(1500):
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(20, 60)))
            (corpus / f"{k // 100:02d}").mkdir(parents=True, exist_ok=True)
            (corpus / f"{k // 100:02d}" / f"{k:04d}.txt").write_text(words + "\n")
        args = ("encode", model, corpus, "--workers", 2, *SMALL)
        whole = tavrel_corpus(*args, "--out", tmp_path / "whole")
        assert whole.returncode == 0, whole.stderr
        out = tmp_path / "ids"
        run = start(*args, "--out", out)
        kill_after_shards(run, out, 1)
        manifest = json.loads((out / "manifest.json").read_text())
        if not manifest["complete"]:
            assert None in [i["fingerprint"] for i in manifest["inputs"]]
        if change:
            first = corpus / "00" / "0000.txt"
            first.write_bytes(first.read_bytes().swapcase())
            refused = tavrel_corpus(*args, "--out", out, "--resume")
            assert refused.returncode == 1 and "0000.txt (its content" in refused.stderr
            return
        result = tavrel_corpus(*args, "--out", out, "--resume")
        assert result.returncode == 0, result.stderr
        assert output_of(out) == output_of(tmp_path / "whole")

    def test_a_folder_deeper_than_the_recursion_limit_is_searched(self, tmp_path):
        """With the limit lowered to 100 frames above this test's, rather
        than a tree of 1,000 levels that shutil.rmtree, which recurses too,
        could not remove."""
        deep = tmp_path.joinpath(*["d"] * 150)
        deep.mkdir(parents=True)
        (deep / "a.txt").write_text("the cat\n")
        (tmp_path / "b.txt").write_text("sat\n")
        depth, frame = 0, sys._getframe()
        while frame is not None:
            depth, frame = depth + 1, frame.f_back
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(depth + 100)
        try:
            found = find_inputs([tmp_path])
        finally:
            sys.setrecursionlimit(limit)
        assert [i.path for i in found] == [str(tmp_path / "b.txt"), str(deep / "a.txt")]

    @pytest.mark.parametrize("how", ["named twice", "through a link", "late in a long listing"])
    def test_an_input_reached_twice_is_refused(self, tmp_path, model, how):
        (tmp_path / "d").mkdir()
        (tmp_path / "d" / "a.txt").write_text("the cat\n")
        if how == "named twice":
            inputs = [tmp_path / "d" / "a.txt", tmp_path / "d"]
        else:
            if how == "late in a long listing":
                # The workers encode the first files' pieces while the
                # listing goes on to the link; their ids must not land.
                for k in range(5000):
                    (tmp_path / "d" / f"f{k:04}.txt").write_text(f"the cat sat {k}\n" * 40)
            os.symlink(tmp_path / "d" / "a.txt", tmp_path / "d" / "z.txt")
            inputs = [tmp_path / "d"]
        result = tavrel_corpus("encode", model, *inputs, "--out", tmp_path / "o")
        assert result.returncode == 1 and "is named twice" in result.stderr
        assert not (tmp_path / "o").exists()


@pytest.fixture(scope="module")
def special(tmp_path_factory, model) -> Path:
    """The trained model with an end-of-text, a begin and the chat markers
    as special tokens."""
    path = tmp_path_factory.mktemp("special") / "tokenizer"
    marks = ["<|endoftext|>", "<|bos|>", "<|im_start|>", "<|im_end|>"]
    path.write_bytes(_codec.add_tokens(model.read_bytes(), marks, False))
    return path


class TestSpecialTokens:
    """--eos, --bos and --chat-markers with a model given special tokens,
    byte fallback, and the model's identity."""

    def test_document_edges_and_chat_markers(self, tmp_path, corpus, model, special):
        ids_of = _codec.Encoder(special.read_bytes()).special_tokens
        eos, bos = ids_of["<|endoftext|>"], ids_of["<|bos|>"]
        out = tmp_path / "ids"
        result = tavrel_corpus(
            "encode",
            special,
            corpus,
            "--out",
            out,
            *SMALL,
            "--eos",
            "<|endoftext|>",
            "--bos",
            "<|bos|>",
            "--chat-markers",
        )
        assert result.returncode == 0, result.stderr
        manifest, _ = output_of(out)
        assert (manifest["eos_id"], manifest["bos_id"]) == (eos, bos)
        assert manifest["special_tokens"] == ids_of
        ids = read_tokens(out).tolist()
        ends, first = [], 0
        for shard in manifest["shards"]:
            index = (out / shard["files"][1]).read_bytes()
            ends += [first + e for e in struct.unpack(f"<{len(index) // 8}Q", index)]
            first += shard["tokens"]
        assert [ids[e - 1] for e in ends] == [eos] * len(ends)
        assert [ids[s] for s in [0] + ends[:-1]] == [bos] * len(ends)
        assert ids.count(eos) == ids.count(bos) == manifest["documents"]
        # Each document decodes to its text between the marks, the chat
        # markers kept as they were written.
        data = tavrel.load_from_file(str(special))
        remove_unknown = str.maketrans("", "", UNKNOWN)
        documents = [d for p in corpus_files(corpus) for d in DOCUMENTS[str(p)]]
        for start, end, raw in zip([0] + ends[:-1], ends, documents):
            expected = raw.decode("utf-8", "replace").translate(remove_unknown)
            assert data.decode(ids[start:end]) == f"<|bos|>{expected}<|endoftext|>"

    @pytest.mark.parametrize("option", [[], ["--chat-markers"]], ids=["default", "option"])
    def test_markers_the_model_has_are_written_as_its_ids(self, tmp_path, corpus, special, option):
        out = tmp_path / "ids"
        # Pieces larger than any document: each is encoded in one part.
        pieces = ["--piece-bytes", 1 << 20]
        result = tavrel_corpus("encode", special, corpus, "--out", out, *pieces, *option)
        assert result.returncode == 0, result.stderr
        manifest, _ = output_of(out)
        assert manifest["markers_replaced"] == 0 and "chat markers" not in result.stderr
        assert not any("chat markers" in w for w in manifest["warnings"])
        ids = read_tokens(out).tolist()
        documents = [d for p in corpus_files(corpus) for d in DOCUMENTS[str(p)]]
        ids_of = _codec.Encoder(special.read_bytes()).special_tokens
        for marker in _codec.chat_markers:
            assert ids.count(ids_of[marker]) == sum(d.count(marker.encode()) for d in documents) > 0
        # The ids Tokenizer gives each document with the markers allowed.
        tok = Tokenizer.from_file(special)
        kept = set(_codec.chat_markers)
        want = [
            i
            for d in documents
            for i in tok.encode(
                d.decode("utf-8", "replace"), allowed_special=kept, disallowed_special=()
            )
        ]
        assert ids == want

    @pytest.mark.parametrize(
        "added, missing",
        [([], _codec.chat_markers), (["<|im_end|>"], ("<|im_start|>",))],
        ids=["none", "end-only"],
    )
    def test_markers_the_model_lacks_are_counted_with_one_warning(
        self, tmp_path, corpus, model, added, missing
    ):
        start = tmp_path / "tokenizer"
        start.write_bytes(_codec.add_tokens(model.read_bytes(), added, False))
        out = tmp_path / "ids"
        result = tavrel_corpus("encode", start, corpus, "--out", out, *SMALL)
        assert result.returncode == 0, result.stderr
        manifest, _ = output_of(out)
        documents = [d for p in corpus_files(corpus) for d in DOCUMENTS[str(p)]]
        count = sum(d.count(m.encode()) for d in documents for m in missing)
        assert manifest["markers_replaced"] == count > 0
        assert f"{count:,} chat markers became" in result.stdout
        options = " ".join(f"--special '{m}'" for m in missing)
        warnings = [w for w in manifest["warnings"] if "chat markers" in w]
        assert len(warnings) == 1 and options in warnings[0] and "tokens MODEL" in warnings[0]
        assert result.stderr.count("chat markers") == 1
        assert f"warning: {warnings[0]}" in result.stderr

    def test_byte_fallback_counts_what_it_spells_out(self, tmp_path, corpus, model):
        fallback = tmp_path / "tokenizer"
        fallback.write_bytes(_codec.add_tokens(model.read_bytes(), [], True))
        result = tavrel_corpus("encode", fallback, corpus / "b" / "d.txt", "--out", tmp_path / "o")
        assert result.returncode == 0, result.stderr
        manifest, _ = output_of(tmp_path / "o")
        assert manifest["unknown_clusters"] == 151 * len(UNKNOWN)
        text = tavrel_corpus("decode", tmp_path / "o", text=False)
        assert text.stdout == (corpus / "b" / "d.txt").read_bytes()  # nothing lost

    def test_the_same_model_in_another_entry_order_is_the_same_model(
        self, tmp_path, corpus, model, reference
    ):
        lookup, merges, texts = oracle.parse_model(model.read_bytes())
        shuffled = tmp_path / "tokenizer"
        rng = random.Random(5)
        entries = [
            list(lookup.items()),
            [(a, b, m) for (a, b), m in merges.items()],
            [(t.encode(), i) for t, i in texts.items()],
        ]
        for e in entries:
            rng.shuffle(e)
        shuffled.write_bytes(model_bytes(*entries))
        assert shuffled.read_bytes() != model.read_bytes()
        copy = tmp_path / "ids"
        copy_folder(reference, copy)
        result = tavrel_corpus("encode", shuffled, corpus, "--out", copy, "--resume", *SMALL)
        assert result.returncode == 0, result.stderr
        decoded = tavrel_corpus("decode", shuffled, copy, "--tokens", ":100")
        assert decoded.returncode == 0, decoded.stderr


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


@pytest.fixture(scope="module")
def other_model(tmp_path_factory, corpus) -> Path:
    out = tmp_path_factory.mktemp("other") / "model"
    result = tavrel_corpus("train", corpus / "a.txt", "--out", out)
    assert result.returncode == 0, result.stderr
    return out / "tokenizer"


class Setting:
    """What a bad-input case builds on; `out` is the output folder whose
    content must be the same after the refusal as before."""

    def __init__(
        self, tmp: Path, corpus: Path, model: Path, other_model: Path, reference: Path
    ) -> None:
        self.tmp, self.corpus, self.model, self.other_model = tmp, corpus, model, other_model
        self.reference, self.out = reference, tmp / "out"

    def file(self, name: str, data: bytes = b"text\n", mode: int | None = None) -> Path:
        path = self.tmp / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if mode is not None:
            path.chmod(mode)
        return path

    def earlier_run(self) -> None:
        """`out` as a copy of the reference run."""
        copy_folder(self.reference, self.out)

    def encode(self, *args: object) -> list[object]:
        return ["encode", self.model, self.corpus, "--out", self.out, *SMALL, *args]


def snapshot(folder: Path) -> dict[str, bytes] | None:
    if not folder.exists():
        return None
    return (
        {p.name: p.read_bytes() for p in folder.iterdir()}
        if folder.is_dir()
        else {"": folder.read_bytes()}
    )


def nothing(s: Setting) -> None:
    pass


# (case, what to prepare, the command's arguments, what stderr says)
BAD_INPUTS = [
    (
        "missing input",
        nothing,
        lambda s: ["encode", s.model, s.tmp / "nothing", "--out", s.out],
        "nothing: no such file or folder",
    ),
    (
        "folder without inputs",
        lambda s: s.file("f/notes.md"),
        lambda s: ["encode", s.model, s.tmp / "f", "--out", s.out],
        "holds no input file (*.txt",
    ),
    (
        "unreadable file",
        lambda s: s.file("locked.txt", mode=0),
        lambda s: ["encode", s.model, s.tmp / "locked.txt", "--out", s.out],
        "cannot read",
    ),
    (
        "not a model",
        nothing,
        lambda s: ["encode", s.corpus / "a.txt", s.corpus, "--out", s.out],
        "a.txt is not a tavrel model (the model file is damaged: ",
    ),
    (
        "untrained model",
        lambda s: s.file("empty.model", model_bytes()),
        lambda s: ["encode", s.tmp / "empty.model", s.corpus, "--out", s.out],
        "is not a trained model",
    ),
    (
        "output holds other files",
        lambda s: s.file("out/notes.txt"),
        lambda s: s.encode(),
        "holds other files than an output of tavrel-corpus encode (such as notes.txt)",
    ),
    (
        "output is a file",
        lambda s: s.file("out"),
        lambda s: s.encode(),
        "exists and is not a folder",
    ),
    (
        "unreachable scheduler",
        nothing,
        lambda s: s.encode("--scheduler", "tcp://127.0.0.1:9"),
        "the Dask scheduler at tcp://127.0.0.1:9",
    ),
    (
        "malformed scheduler",
        nothing,
        lambda s: s.encode("--scheduler", "tcp://"),
        "--scheduler 'tcp://' is not an address like tcp://HOST:PORT",
    ),
    (
        "workers and a scheduler",
        nothing,
        lambda s: s.encode("--workers", 2, "--scheduler", "tcp://127.0.0.1:9"),
        "with --scheduler the Dask cluster's workers encode: give one of the two",
    ),
    (
        "eos the model lacks",
        nothing,
        lambda s: s.encode("--eos", "<|endoftext|>"),
        "--eos '<|endoftext|>': ",
    ),
    (
        "earlier run without --resume",
        Setting.earlier_run,
        lambda s: s.encode(),
        "already holds a finished run: add --resume",
    ),
    (
        "resume with another model",
        Setting.earlier_run,
        lambda s: ["encode", s.other_model, s.corpus, "--out", s.out, *SMALL, "--resume"],
        "refusing to resume",
    ),
    (
        "resume with other options",
        Setting.earlier_run,
        lambda s: s.encode("--resume", "--piece-bytes", 1024),
        "it was encoded with other options",
    ),
    (
        "resume with other inputs",
        Setting.earlier_run,
        lambda s: ["encode", s.model, s.corpus / "a.txt", "--out", s.out, *SMALL, "--resume"],
        "its inputs differ",
    ),
    (
        "train into a folder in use",
        lambda s: s.file("out/x"),
        lambda s: ["train", s.corpus, "--out", s.out],
        "is not an empty folder",
    ),
    (
        "train from a file that is not a model",
        nothing,
        lambda s: ["train", s.corpus, "--out", s.out, "--model", s.corpus / "a.txt"],
        "is not a tavrel model",
    ),
    (
        "decode with another model",
        Setting.earlier_run,
        lambda s: ["decode", s.other_model, s.out],
        "was encoded with another model",
    ),
    (
        "decode a folder that is no output",
        nothing,
        lambda s: ["decode", s.model, s.corpus],
        "holds no manifest.json",
    ),
    (
        "bad token range",
        Setting.earlier_run,
        lambda s: ["decode", s.model, s.out, "--tokens", "5"],
        "--tokens takes A:B",
    ),
]


@pytest.mark.parametrize(
    "case, prepare, arguments, message", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS]
)
def test_bad_input_is_refused_and_nothing_is_written(
    tmp_path, corpus, model, other_model, reference, case, prepare, arguments, message
):
    respect_permissions = case == "unreadable file"
    if respect_permissions:
        require_permission_bits()
    setting = Setting(tmp_path, corpus, model, other_model, reference)
    prepare(setting)
    before = snapshot(setting.out)
    result = tavrel_corpus(
        *arguments(setting),
        env={**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"},
        preexec_fn=drop_file_permission_override
        if respect_permissions and os.geteuid() == 0
        else None,
    )
    assert result.returncode in (1, 2), result.stderr
    assert message in result.stderr
    assert result.stderr.rstrip().splitlines()[-1].startswith("tavrel-corpus: ")
    assert snapshot(setting.out) == before


INPUT_KEYS = ("path", "size", "fingerprint", "kind", "compression", "tokens", "documents")


@pytest.mark.parametrize(
    "manifest",
    [
        {},
        {
            "inputs": [
                dict(
                    zip(
                        INPUT_KEYS,
                        ['/a/\u00e9"\\\x01\u2028\U0001f600', 5, "ab", "text", "", None, 0],
                    )
                ),
                dict(zip(INPUT_KEYS, ["/b", 4, None, "jsonl", ".zst", [0, 7], 3])),
            ],
            "shards": [{"files": ["shard-00000.bin"], "tokens": 7, "documents": 3, "size": 14}],
            "unknown_share": 1e-300,
            "complete": False,
            "next": {"input_ends": {"0": [5, 1]}},
        },
        # What orjson refuses: a path that is not UTF-8, a number past 64 bits.
        {"inputs": [dict(zip(INPUT_KEYS, ["/\udcff", 1, "ef", "text", "", None, 0]))]},
        {"tokens": 10**30},
    ],
)
def test_manifest_text_is_json_of_the_manifest(manifest):
    data = manifest_bytes(manifest)
    assert data.endswith(b"\n") and json.loads(data) == manifest


def test_version():
    result = tavrel_corpus("--version")
    assert result.returncode == 0 and result.stdout.startswith("tavrel-corpus 0.")


@pytest.mark.typecheck
def test_package_type_checks(tmp_path):
    """The installed package passes mypy --strict, typed marker included."""
    pytest.importorskip("mypy", reason="needs mypy")
    import tavrel_corpus

    package = Path(tavrel_corpus.__file__).parent
    assert (package / "py.typed").exists()
    # mypy checks files of site-packages only as a library: check a copy.
    shutil.copytree(
        package, tmp_path / "tavrel_corpus", ignore=shutil.ignore_patterns("__pycache__")
    )
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--config-file",
            "mypy.ini",
            "-p",
            "tavrel_corpus",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_manual_reading_example_runs(reference):
    """The corpus manual's example of reading the ids, in the folder above "ids"."""
    pytest.importorskip("numpy", reason="needs NumPy")
    readme = (Path(__file__).resolve().parents[2] / "docs" / "corpus.md").read_text()
    section = readme[readme.index("## Output") :]
    start = section.index("```python\n") + len("```python\n")
    code = section[start : section.index("```", start)] + (
        "assert ids.tolist() == list(read_tokens('ids'))\n"
        "assert head.tolist() == ids[:1000].tolist()\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        cwd=reference.parent,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr


def test_readme_worked_example_runs(tmp_path):
    """The README's worked example, its commands and its training loop, on a
    small folder of .jsonl.zst files."""
    pytest.importorskip("numpy", reason="needs NumPy")
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("**Worked example**") :]
    commands = [
        line.strip().split(" ", 1)[1]
        for line in section.splitlines()
        if line.startswith("    tavrel-corpus ")
    ]
    assert len(commands) == 2
    start = section.index("```python\n") + len("```python\n")
    code = section[start : section.index("```", start)]
    data = tmp_path / "data"
    data.mkdir()
    for n in range(3):
        texts = records(n, 40) + [UNKNOWN[n] * 3]
        (data / f"part-{n}.jsonl.zst").write_bytes(compress(jsonl(texts), ".zst"))
    for command in commands:
        # The sample size is the README's; this folder is far smaller, so
        # the whole of it is taken.
        result = subprocess.run(
            [sys.executable, "-m", "tavrel_corpus", *shlex.split(command)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0, result.stderr
    manifest = json.loads((tmp_path / "shards" / "manifest.json").read_text())
    assert manifest["documents"] == 3 * 41
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
