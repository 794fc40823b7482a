"""One document, one set of ids: whatever the input form, the layout, the
piece size or the number of workers, the ids `tavrel-corpus encode` writes
for a document are those Tokenizer gives it, and `decode` of any range of
them is Tokenizer.decode of that range."""

from __future__ import annotations

import contextlib
import gzip
import io
import json
import re
import struct
import subprocess
import sys
import tempfile
from array import array
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from tokenizer_models import training_text

from tavrel_corpus import Tokenizer, _codec, read_tokens
from tavrel_corpus.commands import decode as decode_module
from tavrel_corpus.commands.cli import main

MARKERS = list(_codec.chat_markers)
EOS = "<|endoftext|>"
# Words the model knows, and what makes documents hard: clusters built of
# several code points, markers and their beginnings, special tokens' texts,
# line ends, clusters the model never saw.
FRAGMENTS = [
    "the",
    " ",
    "token",
    "merge",
    "\n",
    "\r\n",
    "\r",
    "caf\u00e9",
    "e\u0301",
    "\u0301",
    "\U0001f44b\U0001f3fd",
    "\u200d",
    "\U0001f469\u200d\U0001f4bb",
    "\U0001f1eb\U0001f1f7",
    "\U0001f1eb",
    "<|im_start|>",
    "<|im_end|>",
    "<|im_",
    EOS,
    "^",
    "\u03b1\u03b2",
    "\u65e5\u672c\u8a9e",
    "\x00",
]
ILL_FORMED = [b"\xff", b"\xe2\x82", b"\x80", b"\xed\xa0\x80", b"\xf0\x9f\x91"]
# Lone surrogates, as a str holds them and a JSON record escapes them
# (`\ud800`); none can pair with a neighbour, which JSON would read as one
# character where the str holds two.
LONE_SURROGATES = ["\ud800 ", " \udfff", "x\udc00", "\udbff\u0301"]
SURROGATE = re.compile("[\ud800-\udfff]")

fragment = st.sampled_from(FRAGMENTS) | st.text(max_size=3)
texts = st.builds(
    lambda parts, times: "".join(parts) * times,
    st.lists(fragment, max_size=120),
    st.integers(1, 6),
)
# Records that only escaped JSON can hold: Parquet's strings cannot, and an
# unescaped lone surrogate is no UTF-8.
escaped_texts = st.builds(
    lambda parts, times: "".join(parts) * times,
    st.lists(fragment | st.sampled_from(LONE_SURROGATES), max_size=120),
    st.integers(1, 6),
)
# A text file's bytes may be any: pieces of text and ill-formed bytes.
raw_texts = st.builds(
    lambda parts, times: b"".join(parts) * times,
    st.lists(
        st.sampled_from(ILL_FORMED) | fragment.map(lambda t: t.encode("utf-8", "surrogatepass")),
        max_size=120,
    ),
    st.integers(1, 6),
)


@pytest.fixture(scope="module")
def model(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A small trained model with byte fallback, <|endoftext|> and both
    chat markers as special tokens."""
    folder = tmp_path_factory.mktemp("document-ids")
    (folder / "in.txt").write_text(training_text(), encoding="utf-8")
    trained = subprocess.run(
        [sys.executable, "-m", "tavrel_corpus", "train", folder / "in.txt", "--out", folder / "m"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert trained.returncode == 0, trained.stderr
    path = folder / "model"
    path.write_bytes(
        _codec.add_tokens((folder / "m" / "tokenizer").read_bytes(), [EOS, *MARKERS], True)
    )
    return path


def expected_ids(tok: Tokenizer, document: str) -> list[int]:
    """Tokenizer's ids of a document as the command reads it: the chat
    markers the model has special tokens for as those, with or without
    --chat-markers, every other special token's text as text."""
    markers = set(MARKERS) & tok.special_tokens.keys()
    return tok.encode(document, allowed_special=markers, disallowed_special=())


def write_inputs(folder: Path, raw: list[bytes], records: list[str], escape: bool) -> list[Path]:
    """`raw` as one text file each, `records` as JSON Lines (plain, gzip
    and zstd) and as Parquet (a lone surrogate as the U+FFFD it reads as):
    the documents in input order are raw, then records four times."""
    import pyarrow
    import pyarrow.parquet
    import zstandard

    texts = folder / "texts"
    texts.mkdir()
    for k, data in enumerate(raw):
        (texts / f"doc-{k:04d}.txt").write_bytes(data)
    lines = b"".join(
        json.dumps({"text": r}, ensure_ascii=escape).encode("utf-8", "surrogatepass") + b"\n"
        for r in records
    )
    (folder / "records.jsonl").write_bytes(lines)
    (folder / "records.jsonl.gz").write_bytes(gzip.compress(lines))
    (folder / "records.jsonl.zst").write_bytes(zstandard.ZstdCompressor().compress(lines))
    held = [SURROGATE.sub("\ufffd", r) for r in records]
    table = pyarrow.table({"text": pyarrow.array(held, pyarrow.string())})
    pyarrow.parquet.write_table(table, folder / "records.parquet", row_group_size=3)
    names = ["records.jsonl", "records.jsonl.gz", "records.jsonl.zst", "records.parquet"]
    return [texts] + [folder / n for n in names]


def shard_ids(folder: Path) -> tuple[list[int], list[int] | None]:
    """All the ids of a finished run, and the document ends its layout
    records (None for llmc, which records none)."""
    manifest = json.loads((folder / "manifest.json").read_text())
    layout = manifest["options"]["format"]
    ids: list[int] = []
    ends: list[int] = []
    for shard in manifest["shards"]:
        data = (folder / shard["files"][0]).read_bytes()
        start = len(ids)
        ids += array("H", data[1024:] if layout == "llmc" else data).tolist()
        if layout in ("tavrel", "datatrove"):
            side = (folder / shard["files"][1]).read_bytes()
            ends += [start + e for e in array("Q", side)]
        elif layout == "megatron":
            side = (folder / shard["files"][1]).read_bytes()
            (count,) = struct.unpack_from("<Q", side, 18)
            lengths = array("i", side[34 : 34 + 4 * count])
            for length in lengths:
                start += length
                ends.append(start)
    return ids, (None if layout == "llmc" else ends)


def decoded(folder: Path, tokens: str) -> str:
    out = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    with contextlib.redirect_stdout(out):
        decode_module.decode(None, folder, tokens)
    out.flush()
    return out.buffer.getvalue().decode("utf-8")  # type: ignore[attr-defined]


def check_documents(model: Path, data: st.DataObject) -> None:
    tok = Tokenizer.from_file(model)
    eos_id = tok.special_tokens[EOS]
    raw = data.draw(st.lists(raw_texts, min_size=1, max_size=5), label="raw")
    escape = data.draw(st.booleans(), label="escape")
    records = data.draw(st.lists(escaped_texts if escape else texts, max_size=5), label="records")
    layout = data.draw(st.sampled_from(["tavrel", "llmc", "megatron", "datatrove"]), label="layout")
    workers = data.draw(st.sampled_from([1, 2]), label="workers")
    chat_markers = data.draw(st.booleans(), label="chat_markers")
    eos = layout == "llmc" or data.draw(st.booleans(), label="eos")
    piece_bytes = data.draw(st.sampled_from([256, 300, 1000, 1 << 18]), label="piece_bytes")
    shard_tokens = data.draw(st.integers(1, 400), label="shard_tokens")
    documents = [r.decode("utf-8", "replace") for r in raw] + records * 4
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        inputs = write_inputs(folder, raw, records, escape)
        out = folder / "out"
        argv = [str(model), *map(str, inputs), "--out", str(out), "--workers", str(workers)]
        argv += ["--format", layout, "--piece-bytes", str(piece_bytes)]
        argv += ["--shard-tokens", str(shard_tokens)]
        argv += ["--chat-markers"] * chat_markers + ["--eos", EOS] * eos
        with contextlib.redirect_stdout(io.StringIO()):
            assert main(["encode", *argv]) == 0
        ids, ends = shard_ids(out)
        want: list[int] = []
        want_ends: list[int] = []
        for document in documents:
            want += expected_ids(tok, document) + [eos_id] * eos
            want_ends.append(len(want))
        assert ids == want
        if ends is not None:
            assert ends == want_ends
        for _ in range(3):
            a = data.draw(st.integers(0, len(ids)), label="a")
            b = data.draw(st.integers(a, len(ids)), label="b")
            assert decoded(out, f"{a}:{b}") == tok.decode(ids[a:b])
            assert tok.decode(read_tokens(out, a, b)) == tok.decode(ids[a:b])
        assert decoded(out, ":") == tok.decode(ids)


QUICK = settings(
    max_examples=25,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)


@QUICK
@given(data=st.data())
def test_documents_have_the_ids_of_tokenizer(model: Path, data: st.DataObject) -> None:
    check_documents(model, data)


@pytest.mark.slow
@settings(QUICK, max_examples=400)
@given(data=st.data())
def test_documents_have_the_ids_of_tokenizer_at_length(model: Path, data: st.DataObject) -> None:
    check_documents(model, data)


def test_a_character_split_across_a_shard_edge_decodes_whole(model: Path, tmp_path: Path) -> None:
    """Byte tokens of one character on both sides of a shard edge: decode
    gives the character, not a U+FFFD on each side."""
    tok = Tokenizer.from_file(model)
    text = "the \u2764 the"  # a character the model does not know: its three byte ids
    ids = tok.encode_ordinary(text)
    first_byte = ids.index(tok.encode_ordinary("\u2764")[0])
    (tmp_path / "a.txt").write_text(text, encoding="utf-8")
    out = tmp_path / "out"
    argv = [str(model), str(tmp_path / "a.txt"), "--out", str(out), "--workers", "1"]
    with contextlib.redirect_stdout(io.StringIO()):
        assert main(["encode", *argv, "--shard-tokens", str(first_byte + 1)]) == 0
    assert len(json.loads((out / "manifest.json").read_text())["shards"]) > 1
    assert decoded(out, f"{first_byte}:{first_byte + 3}") == "\u2764"
    assert decoded(out, ":") == text


@pytest.mark.parametrize("encoding", ["learned", "exact"])
def test_a_long_document_has_the_ids_of_the_whole(
    model: Path, tmp_path: Path, encoding: str
) -> None:
    """A document many pieces long gets the ids Tokenizer gives it whole,
    with any piece size: cut only where that holds (learned), or never
    (exact, whose ids follow the pair counts of the whole text)."""
    tok = Tokenizer.from_file(model, encoding=encoding)  # type: ignore[arg-type]
    text = training_text(3000)
    (tmp_path / "a.jsonl").write_text(json.dumps({"text": text}) + "\n", encoding="utf-8")
    for piece_bytes in (256, 1000, 4096):
        out = tmp_path / f"out-{piece_bytes}"
        argv = [str(model), str(tmp_path / "a.jsonl"), "--out", str(out), "--workers", "2"]
        argv += ["--encoding", encoding, "--piece-bytes", str(piece_bytes)]
        with contextlib.redirect_stdout(io.StringIO()):
            assert main(["encode", *argv]) == 0
        assert read_tokens(out).tolist() == expected_ids(tok, text), piece_bytes


@pytest.mark.parametrize(
    "escaped, lone",
    [
        ("lone \\ud800 high", 1),
        ("lone \\udfff low", 1),
        ("\\ud800\\u0041 \\udc00\\ud800", 3),
        ("\\ud800\\ud83d\\ude00 a pair after a lone one", 1),
        ("\\ud800\\\\ud800 an escaped backslash", 1),
    ],
)
@pytest.mark.parametrize("key", ["text", "\\u0074ext"])  # the native reader; the Python one
def test_an_escaped_lone_surrogate_reads_as_one_replacement(
    model: Path, tmp_path: Path, escaped: str, lone: int, key: str
) -> None:
    """As Tokenizer reads the str of the record: one U+FFFD each, counted
    as one replaced byte."""
    line = f'{{"{key}": "{escaped}"}}\n'
    (tmp_path / "s.jsonl").write_text(line, encoding="ascii")
    text = json.loads(line)["text"]
    out = tmp_path / "out"
    argv = [str(model), str(tmp_path / "s.jsonl"), "--out", str(out), "--workers", "1"]
    with contextlib.redirect_stdout(io.StringIO()):
        assert main(["encode", *argv]) == 0
    tok = Tokenizer.from_file(model)
    assert read_tokens(out).tolist() == tok.encode_ordinary(text)
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["replaced_bytes"] == lone
    assert decoded(out, ":") == SURROGATE.sub("\ufffd", text)
