"""tavrel-corpus train, run as a user runs it: the model of the inputs
joined, samples, the vocabulary size and what falls short of it, kills."""

from __future__ import annotations

import json
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import train_oracle as oracle
from conftest import model_bytes

import tavrel
from tavrel_corpus import Tokenizer, _codec, normalise, read_tokens

from .helpers import (
    CHAT,
    DOCUMENTS,
    WORDS,
    corpus_files,
    kill_when,
    output_of,
    start,
    tavrel_corpus,
)


def assert_trained_as_data_train(out: Path, work: Path) -> None:
    """The model in OUT is the one Data.train learns from WORK/joined.txt,
    started from the empty model."""
    (work / "empty").write_bytes(model_bytes())
    subprocess.run(
        [
            sys.executable,
            "-c",
            "import tavrel; tavrel.load_from_file('empty').train('joined.txt', False, 'log')",
        ],
        cwd=work,
        check=True,
        stdout=subprocess.DEVNULL,
    )
    assert oracle.parse_model((out / "tokenizer").read_bytes()) == oracle.parse_model(
        (work / "tokenizer").read_bytes()
    )


class TestTrain:
    def test_trains_on_the_inputs_joined(self, tmp_path, corpus, trained):
        out, result = trained
        # The same model as Data.train on the files joined, each ending in a
        # line feed.
        joined = tmp_path / "joined.txt"
        data = [p.read_bytes() for p in (corpus / "a.txt", corpus / "b" / "c.txt")]
        joined.write_bytes(b"".join(d if d.endswith(b"\n") else d + b"\n" for d in data))
        assert_trained_as_data_train(out, tmp_path)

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
        assert_trained_as_data_train(out, tmp_path)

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
