"""What a run of the corpus command leaves out or changes, it says: unknown
clusters of either encoding, bad records skipped, and line breaks, which a
CRLF file marks as an LF file does."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from tokenizer_models import UNKNOWN, training_text

from tavrel_corpus import Tokenizer, _codec, read_tokens
from tavrel_corpus.io.documents import ReadOptions, Tally, read_segments
from tavrel_corpus.io.inputs import Input

from .helpers import output_of, tavrel_corpus

# Two bad records (no text field, a null text), one that is no object.
MIXED = b'{"text":"ok one"}\n{"content":"x"}\n{"text":null}\n[1,2]\n{"text":"ok two"}\n'


@pytest.fixture(scope="module")
def model(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A model trained as the command trains by default: with byte fallback."""
    folder = tmp_path_factory.mktemp("accounts")
    (folder / "in.txt").write_text(training_text(), encoding="utf-8")
    result = tavrel_corpus("train", folder / "in.txt", "--out", folder / "m")
    assert result.returncode == 0, result.stderr
    return folder / "m" / "tokenizer"


@pytest.mark.parametrize("encoding", ["learned", "exact"])
def test_unknown_clusters_are_counted_by_either_encoding(tmp_path, model, encoding):
    """The exact encoding has no byte fallback: each unknown cluster is
    "oov", which decodes to nothing; the manifest, the warning and the
    summary say so. The learned one writes their bytes, and loses nothing."""
    text = "the token " + " ".join(UNKNOWN) + " merge\n"
    (tmp_path / "u.txt").write_text(text, encoding="utf-8")
    out = tmp_path / "o"
    result = tavrel_corpus(
        "encode", model, tmp_path / "u.txt", "--out", out, "--encoding", encoding
    )
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(out)
    assert manifest["unknown_clusters"] == len(UNKNOWN)
    (warning,) = [w for w in manifest["warnings"] if "clusters the model does not know" in w]
    assert f"warning: {warning}" in result.stderr
    tok = Tokenizer.from_file(model, encoding=encoding)  # type: ignore[arg-type]
    decoded = tok.decode(read_tokens(out).tolist())
    if encoding == "exact":
        assert 'became "oov"' in warning
        assert f'{len(UNKNOWN)} unknown clusters became "oov"' in result.stdout
        assert decoded == text.translate(str.maketrans("", "", UNKNOWN))
    else:
        assert "oov" not in warning + result.stdout and decoded == text


def test_an_unknown_cluster_below_the_warning_share_is_still_said(tmp_path, model):
    """Under 1 % of the ids no warning, but the summary counts what was lost."""
    text = "the token merge " * 200 + UNKNOWN[0]
    (tmp_path / "u.txt").write_text(text, encoding="utf-8")
    out = tmp_path / "o"
    result = tavrel_corpus("encode", model, tmp_path / "u.txt", "--out", out, "--encoding", "exact")
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(out)
    assert manifest["unknown_clusters"] == 1 and manifest["unknown_share"] < 0.01
    assert manifest["warnings"] == [] and "warning" not in result.stderr
    assert '1 unknown clusters became "oov"' in result.stdout


def test_skipped_records_are_said_in_the_summary_and_a_warning(tmp_path, model):
    (tmp_path / "mixed.jsonl").write_bytes(MIXED)
    out = tmp_path / "o"
    result = tavrel_corpus(
        "encode", model, tmp_path / "mixed.jsonl", "--out", out, "--skip-bad-records"
    )
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(out)
    assert manifest["documents"] == 2 and manifest["skipped_records"] == 3
    (warning,) = manifest["warnings"]
    assert f"warning: {warning}" in result.stderr
    assert "3 bad records" in warning and f"{tmp_path / 'mixed.jsonl'}, line 2" in warning
    assert "encoded 2 documents" in result.stdout and "3 bad records skipped" in result.stdout


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_run_that_skips_every_record_fails_and_writes_nothing(tmp_path, model, workers):
    """A mistyped --text-field skips every record: an error naming the
    field, and no output folder."""
    (tmp_path / "mixed.jsonl").write_bytes(MIXED)
    (tmp_path / "more.jsonl").write_bytes(MIXED * 3)
    out = tmp_path / "o"
    result = tavrel_corpus(
        "encode",
        model,
        tmp_path / "mixed.jsonl",
        tmp_path / "more.jsonl",
        "--out",
        out,
        "--skip-bad-records",
        "--text-field",
        "body",
        "--workers",
        workers,
    )
    assert result.returncode == 1, result.stderr
    assert "nothing was encoded" in result.stderr and "--text-field 'body'" in result.stderr
    assert "20 bad records" in result.stderr and "no field 'body'" in result.stderr
    assert not out.exists() and "encoded" not in result.stdout


def test_training_counts_skipped_records(tmp_path):
    (tmp_path / "a.jsonl").write_bytes(MIXED + json.dumps({"text": training_text()}).encode())
    out = tmp_path / "m"
    result = tavrel_corpus("train", tmp_path / "a.jsonl", "--out", out, "--skip-bad-records")
    assert result.returncode == 0, result.stderr
    record = json.loads((out / "train.json").read_text())
    assert record["skipped_records"] == 3
    (warning,) = record["warnings"]
    assert "3 bad records" in warning and f"warning: {warning}" in result.stderr
    assert "3 bad records skipped" in result.stdout
    body = tavrel_corpus(
        "train", tmp_path / "a.jsonl", "--out", tmp_path / "b", "--skip-bad-records",
        "--text-field", "body",
    )  # fmt: skip
    assert body.returncode == 1
    assert "nothing to train on" in body.stderr and "--text-field 'body'" in body.stderr
    assert (
        not (tmp_path / "b" / "tokenizer").exists() and not (tmp_path / "b" / "unfinished").exists()
    )


CRLF_CASES = [
    # (text, split, its documents)
    (b"one\r\ntwo\r\n\r\nthree\r\n", "line", [b"one", b"two", b"three"]),
    (b"one\r\ntwo\r\n\r\nthree\r\n", "paragraph", [b"one\r\ntwo", b"three"]),
    (b"a\rb\r\n \r\n\r\n\rc", "line", [b"a\rb", b" ", b"\rc"]),
    (b"p\r\n \r\nq\r\nr", "paragraph", [b"p", b"q\r\nr"]),
    (b"\r\n\r\n", "line", []),
]


@pytest.mark.parametrize("text, split, documents", CRLF_CASES)
@pytest.mark.parametrize("piece_bytes", [1 << 16, 2, 3])
def test_crlf_ends_a_line_as_lf_does(tmp_path, text, split, documents, piece_bytes):
    """ "\\r\\n" is a line's break, whole or cut between two reads; a line of
    it alone is blank. A lone "\\r" stays text."""
    path = tmp_path / "t.txt"
    path.write_bytes(text)
    source = Input(path, len(text), "", "text")
    segments = read_segments(source, ReadOptions(split=split), piece_bytes, Tally(), cut=None)
    assert [s.data for s in segments] == documents


@pytest.mark.parametrize("split", ["line", "paragraph"])
def test_a_crlf_file_has_the_documents_of_its_lf_form(tmp_path, model, split):
    """The same documents as the LF file, in encode and in train (the same
    model); inside a paragraph each "\\r\\n" stays text."""
    lines = [f"the token {k}\n" if k % 4 == 0 else f"merge {k}" for k in range(400)]
    lf = "\n".join(lines)
    documents = [d for d in lf.split("\n" if split == "line" else "\n\n") if d]
    (tmp_path / "lf.txt").write_bytes(lf.encode())
    (tmp_path / "crlf.txt").write_bytes(lf.replace("\n", "\r\n").encode())
    tok = Tokenizer.from_file(model)
    models = []
    for name in ("lf", "crlf"):
        path, out = tmp_path / f"{name}.txt", tmp_path / f"ids-{name}"
        result = tavrel_corpus("encode", model, path, "--out", out, "--split", split)
        assert result.returncode == 0, result.stderr
        manifest, _ = output_of(out)
        assert manifest["documents"] == len(documents)
        texts = [d.replace("\n", "\r\n") if name == "crlf" else d for d in documents]
        assert read_tokens(out).tolist() == [i for t in texts for i in tok.encode_ordinary(t)]
        if split == "line":  # a paragraph's "\\r\\n" is text: another training text
            trained = tavrel_corpus(
                "train", path, "--out", tmp_path / f"m-{name}", "--split", split
            )
            assert trained.returncode == 0, trained.stderr
            # The model, whatever the order of its file's entries.
            data = (tmp_path / f"m-{name}" / "tokenizer").read_bytes()
            models.append(_codec.canonical_model_bytes(data))
    assert len(set(models)) <= 1
