"""encode --eos, --bos and --chat-markers with a model given special tokens,
byte fallback, and the model's identity."""

from __future__ import annotations

import random
import struct

import pytest
import train_oracle as oracle
from conftest import model_bytes

import tavrel
from tavrel_corpus import Tokenizer, _codec, read_tokens

from .helpers import (
    DOCUMENTS,
    SMALL,
    UNKNOWN,
    copy_folder,
    corpus_files,
    output_of,
    tavrel_corpus,
)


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


def test_exact_encoding_is_data_encode_of_the_text_as_training_reads_it(model):
    """As the docs say: a chat marker encoded as text is "^" first, where
    Data.encode keeps it as its text."""
    text = "one <|im_start|>user two<|im_end|> three"
    exact = Tokenizer.from_file(model, encoding="exact").encode_ordinary(text)
    data = tavrel.load_from_file(str(model))
    as_trained = text.replace("<|im_start|>", "^").replace("<|im_end|>", "^")
    assert exact == data.encode(as_trained)
    assert exact != data.encode(text)
