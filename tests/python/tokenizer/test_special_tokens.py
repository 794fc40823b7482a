"""Special tokens and byte tokens through tavrel_corpus._codec: adding them,
what the module and the encoders make of them, documents encoded apart, and
the canonical model bytes."""

from __future__ import annotations

import hashlib
import os
import random
import subprocess
import sys
from array import array
from itertools import accumulate
from pathlib import Path

import pytest
from conftest import CORPUS_DIR, model_bytes
from tokenizer_models import model_entries

import tavrel

_codec = pytest.importorskip("tavrel_corpus._codec")

SPECIAL = ["<|endoftext|>", "<|pad|>"]
WORDS = [
    "token",
    "merge",
    "pair",
    "the",
    "caf\u00e9",
    "\u043c\u0438\u0440",
    "\U0001f44b\U0001f3fd",
    "na\u0308ive",
    "\r\n",
]
# Clusters the training text never shows, of one to many bytes.
UNSEEN = [
    "\u2603",
    "\u05e9\u05dc\u05d5\u05dd",
    "Q",
    "\t",
    "\U0001f469\u200d\U0001f4bb",
    "g\u0308",
    "\u0915\u094d\u0937",
    "<|endoftext|>",
    "\x00",
    "\U0010fffd",
]


def train(start: bytes, text: str, work: Path) -> bytes:
    """The model that Data.train makes from `start` on `text`."""
    work.mkdir(parents=True, exist_ok=True)
    (work / "in.txt").write_text(text, encoding="utf-8")
    (work / "start").write_bytes(start)
    old = os.getcwd()
    os.chdir(work)
    fd, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        tavrel.load_from_file("start").train("in.txt", False, "train.log")
    finally:
        os.dup2(fd, 1)
        os.close(fd)
        os.close(null)
        os.chdir(old)
    return (work / "tokenizer").read_bytes()


@pytest.fixture(scope="module")
def text() -> str:
    rng = random.Random(22)
    return " ".join(rng.choice(WORDS) for _ in range(20_000))


@pytest.fixture(scope="module")
def plain(tmp_path_factory, text) -> bytes:
    """A model trained on `text` from the empty model."""
    return train(bytes(24), text, tmp_path_factory.mktemp("plain"))


@pytest.fixture(scope="module")
def tokens_model(tmp_path_factory, text) -> bytes:
    """A model trained on `text` from a start model with the special tokens
    and the byte tokens."""
    start = _codec.add_tokens(bytes(24), SPECIAL, True)
    return train(start, text, tmp_path_factory.mktemp("tokens"))


class TestAddTokens:
    def test_ids_on_the_empty_model(self):
        model = _codec.add_tokens(bytes(24), SPECIAL, True)
        assert _codec.special_tokens(model) == {"<|endoftext|>": 1, "<|pad|>": 2}
        encoder = _codec.Encoder(model)
        assert encoder.byte_fallback and encoder.vocab_size == 3 + 256
        assert [encoder.token_bytes(3 + b) for b in (0, 0x41, 0xFF)] == [b"\x00", b"A", b"\xff"]
        assert encoder.token_bytes(0) == b""

    def test_training_keeps_them(self, tokens_model, text):
        assert _codec.special_tokens(tokens_model) == {"<|endoftext|>": 1, "<|pad|>": 2}
        encoder = _codec.Encoder(tokens_model)
        assert encoder.byte_fallback and encoder.merges > 0
        assert len(encoder.encode(text)) < len(text) / 3

    def test_added_to_a_trained_model_after_its_last_id(self, plain):
        before = _codec.Encoder(plain)
        assert not before.byte_fallback and before.special_tokens == {}
        model = _codec.add_tokens(plain, ["<|im_sep|>"], True)
        after = _codec.Encoder(model)
        assert after.special_tokens == {"<|im_sep|>": before.vocab_size}
        assert after.vocab_size == before.vocab_size + 1 + 256
        assert after.token_bytes(before.vocab_size + 1) == b"\x00"
        # Adding byte tokens again adds nothing.
        assert _codec.add_tokens(model, [], True) == model

    @pytest.mark.parametrize(
        "special, message",
        [
            (["x"], "at least two grapheme clusters"),
            ([""], "at least two grapheme clusters"),
            (["e\u0301"], "at least two grapheme clusters"),
            (["\r\n"], "at least two grapheme clusters"),
            (["<|a\n|>"], "must not contain a line feed"),
            (["oov"], "token of unknown clusters"),
            (["<0x0A>"], "name of a byte token"),
            (["<|x|>", "<|x|>"], "given twice"),
            (["<|endoftext|>"], "already holds this text"),
        ],
    )
    def test_refused_texts(self, special, message):
        model = _codec.add_tokens(bytes(24), ["<|endoftext|>"], False)
        with pytest.raises(ValueError, match=message):
            _codec.add_tokens(model, special, True)

    def test_full_id_space(self):
        lookup = [(i, b"") for i in range(65_536 - 256)]
        model = model_bytes(lookup=lookup, texts=[(b"oov", 0)])
        assert _codec.Encoder(_codec.add_tokens(model, [], True)).vocab_size == 65_536
        with pytest.raises(ValueError, match="token id space is full"):
            _codec.add_tokens(model, ["<|x|>"], True)

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (
                lambda: _codec.add_tokens(b"\x05", [], True),
                ValueError,
                "model file is damaged: .*unexpected end of data",
            ),
            (lambda: _codec.special_tokens(bytes(20)), ValueError, "model file is damaged"),
            (
                lambda: _codec.canonical_model_bytes(b"\x01" + bytes(23)),
                ValueError,
                "model file is damaged",
            ),
            (lambda: _codec.Encoder(b"\x05"), ValueError, "model file is damaged"),
            (lambda: _codec.add_tokens("model", [], True), TypeError, "not a path"),
            (lambda: _codec.add_tokens(bytes(24), "<|x|>", True), TypeError, "not one str"),
            (
                lambda: _codec.add_tokens(bytes(24), [b"<|x|>"], True),
                TypeError,
                "must be str, not bytes",
            ),
            (
                lambda: _codec.add_tokens(bytes(24), ["<|\ud800|>"], True),
                UnicodeEncodeError,
                "surrogates",
            ),
        ],
    )
    def test_argument_errors(self, call, error, message):
        with pytest.raises(error, match=message):
            call()


class TestModule:
    def test_data_decodes_and_ignores_special_tokens(self, tokens_model, text, write_model, capfd):
        model = tavrel.load_from_file(write_model(tokens_model))
        assert model.decode([1, 2, 1]) == "<|endoftext|><|pad|><|endoftext|>"
        # Text that spells a special token maps cluster by cluster: the
        # clusters training never saw ("<", "|", "x", "d") become "oov".
        ids = model.encode("<|endoftext|>")
        assert 1 not in ids and 0 in ids
        assert model.decode(ids) == "".join(c for c in "<|endoftext|>" if c in text)
        assert set(range(259)) <= set(model.vocab())
        capfd.readouterr()

    def test_exact_encoding_keeps_oov(self, tokens_model, write_model, capfd):
        model = tavrel.load_from_file(write_model(tokens_model))
        exact = _codec.ExactEncoder(tokens_model)
        assert not exact.byte_fallback
        assert exact.special_tokens == {"<|endoftext|>": 1, "<|pad|>": 2}
        for unseen in UNSEEN:
            ids = exact.encode("pair " + unseen).tolist()
            assert ids == model.encode("pair " + unseen)
            assert 0 in ids
        capfd.readouterr()


class TestByteFallback:
    def samples(self, text: str) -> list[str]:
        rng = random.Random(3)
        out = [text[:5000], "", *UNSEEN]
        out += ["".join(rng.choice(WORDS + UNSEEN) for _ in range(300)) for _ in range(20)]
        path = CORPUS_DIR / "multilingual.txt"
        if path.exists():
            out.append(path.read_bytes()[-60_000:].decode("utf-8", "ignore"))
        return out

    def test_every_text_round_trips(self, tokens_model, text, write_model):
        model = tavrel.load_from_file(write_model(tokens_model))
        encoder = _codec.Encoder(tokens_model)
        for sample in self.samples(text):
            ids = encoder.encode(sample)
            assert model.decode(list(ids)) == sample
            assert b"".join(encoder.token_bytes(i) for i in ids) == sample.encode()
            assert 0 not in ids and 1 not in ids and 2 not in ids

    def test_without_byte_tokens_unknown_clusters_are_lost(self, plain, write_model):
        model = tavrel.load_from_file(write_model(plain))
        ids = _codec.Encoder(plain).encode("pair \u2603 pair")
        assert 0 in ids and model.decode(list(ids)) == "pair  pair"

    def test_unseen_clusters_take_their_bytes(self, tokens_model):
        encoder = _codec.Encoder(tokens_model)
        byte_id = {encoder.token_bytes(i): i for i in range(3, 259)}
        assert encoder.encode("\u2603").tolist() == [byte_id[bytes([b])] for b in "\u2603".encode()]


class TestDocuments:
    DOCUMENTS = ["pair pair", "", "caf\u00e9 \u2603", "e", "\u0301pair", "the the the"]
    # Enough clusters of several bytes for the encoder's cluster cache, then
    # the same clusters, known and unknown, in later documents.
    CACHED = ["\u00e9\u2603 " * 200, "\u2603 pair", "caf\u00e9", "a\u0301 \u2603\u00e9"]

    @pytest.mark.parametrize("kind", ["Encoder", "ExactEncoder"])
    @pytest.mark.parametrize("model", ["plain", "tokens_model"])
    @pytest.mark.parametrize("documents", [DOCUMENTS, DOCUMENTS + CACHED + DOCUMENTS])
    def test_no_merge_crosses_a_document_edge(self, request, kind, model, documents):
        encoder = getattr(_codec, kind)(request.getfixturevalue(model))
        ends = [sum(len(d) for d in documents[: k + 1]) for k in range(len(documents))]
        ids, token_ends = encoder.encode_documents("".join(documents), ends)
        assert ids.typecode == "H" and token_ends.typecode == "Q"
        apart = [encoder.encode(d).tolist() for d in documents]
        assert ids.tolist() == [i for document in apart for i in document]
        assert token_ends.tolist() == [
            sum(len(a) for a in apart[: k + 1]) for k in range(len(apart))
        ]
        # Joined, "pair" and "pair" would merge across the edge.
        assert ids.tolist() != encoder.encode("".join(documents)).tolist()

    @pytest.mark.parametrize("model", ["plain", "tokens_model"])
    def test_many_documents_are_each_encoded_alone(self, request, text, model):
        """Documents of every length, cut anywhere (inside words, between
        runs), some empty, some holding long runs of one cluster, with
        clusters the model does not know: each document's ids are those of
        encoding it alone, wherever it falls among the others."""
        encoder = _codec.Encoder(request.getfixturevalue(model))
        rng = random.Random(5)
        pieces = [text[:3000], " " * 300, "-" * 70 + "pair" + "=" * 2000, "\u2603\u00e9" * 40]
        body = "".join(pieces) + text[3000:9000]
        ends = sorted({0, *(rng.randrange(len(body)) for _ in range(60)), len(body)})
        ends += [len(body)] * 3  # empty documents at the end
        documents = [body[a:b] for a, b in zip([0, *ends], ends)]
        ids, token_ends = encoder.encode_documents(body, ends)
        apart = [encoder.encode(d).tolist() for d in documents]
        assert ids.tolist() == [i for document in apart for i in document]
        assert token_ends.tolist() == list(accumulate(len(a) for a in apart))

    def test_one_document_is_encode(self, plain, text):
        encoder = _codec.Encoder(plain)
        ids, ends = encoder.encode_documents(text, [len(text)])
        assert ids == encoder.encode(text) and ends.tolist() == [len(ids)]
        empty = encoder.encode_documents("", [])
        assert empty == (array("H"), array("Q"))

    @pytest.mark.parametrize(
        "ends, message",
        [
            ([], "last document end must be the text's length \\(4\\), not 0"),
            ([3], "last document end must be the text's length"),
            ([2, 1, 4], "out of order"),
            ([5], "out of order"),
            ([-1, 4], "out of order"),
        ],
    )
    def test_bad_ends(self, plain, ends, message):
        with pytest.raises(ValueError, match=message):
            _codec.Encoder(plain).encode_documents("abcd", ends)

    def test_ends_of_wrong_type(self, plain):
        with pytest.raises(TypeError):
            _codec.Encoder(plain).encode_documents("abcd", [4.0])
        with pytest.raises(TypeError):
            _codec.Encoder(plain).encode_documents("abcd", 4)


@pytest.mark.parametrize(
    "ids, token, count",
    [
        (b"", 0, 0),
        (b"\x00\x00\x00", 0, 1),  # a trailing odd byte is no id
        (b"\x01\x00\x00\x02", 0, 0),  # b"\x00\x00" straddles two ids
        (b"\x01\x02\x01\x02", 0x0201, 2),
        (b"\x00\x01\x02\x00\x01\x02", 0x0201, 1),
    ],
)
def test_count_id_counts_whole_ids(ids, token, count):
    assert _codec.count_id(ids, token) == count


class TestCanonicalBytes:
    def test_same_model_in_any_entry_order(self, tokens_model):
        canonical = _codec.canonical_model_bytes(tokens_model)
        assert len(canonical) == len(tokens_model)
        lookup, merges, texts = model_entries(tokens_model)
        rng = random.Random(9)
        for _ in range(3):
            rng.shuffle(lookup), rng.shuffle(merges), rng.shuffle(texts)
            shuffled = model_bytes(lookup=lookup, merges=merges, texts=texts)
            assert _codec.canonical_model_bytes(shuffled) == canonical
        assert _codec.canonical_model_bytes(canonical) == canonical
        assert model_entries(canonical)[0] == sorted(lookup)

    def test_retrained_model_has_the_same_identity(self, tmp_path, tokens_model, text):
        again = train(_codec.add_tokens(bytes(24), SPECIAL, True), text, tmp_path)
        sha = [
            hashlib.sha256(_codec.canonical_model_bytes(m)).hexdigest()
            for m in (tokens_model, again)
        ]
        assert sha[0] == sha[1]

    def test_different_models_differ(self, plain, tokens_model):
        assert _codec.canonical_model_bytes(plain) != _codec.canonical_model_bytes(tokens_model)


def run_command(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "tavrel_corpus", *map(str, args)], capture_output=True, text=True
    )


class TestCommands:
    def test_train_with_special_tokens_and_byte_fallback(self, tmp_path, text):
        (tmp_path / "in.txt").write_text(text[:50_000], encoding="utf-8")
        result = run_command(
            "train",
            tmp_path / "in.txt",
            "--out",
            tmp_path / "m",
            "--special",
            "<|endoftext|>",
            "--special",
            "<|im_sep|>",
            "--byte-fallback",
        )
        assert result.returncode == 0, result.stderr
        assert sorted(p.name for p in (tmp_path / "m").iterdir()) == [
            "tokenizer",
            "train.json",
            "train.log",
        ]
        model = (tmp_path / "m" / "tokenizer").read_bytes()
        assert _codec.special_tokens(model) == {"<|endoftext|>": 1, "<|im_sep|>": 2}
        encoder = _codec.Encoder(model)
        assert encoder.byte_fallback and encoder.token_bytes(3) == b"\x00"
        sample = "pair \u2603 caf\u00e9"
        assert (
            tavrel.load_from_file(str(tmp_path / "m" / "tokenizer")).decode(
                list(encoder.encode(sample))
            )
            == sample
        )

    def test_tokens_adds_to_a_model_and_lists_them(self, tmp_path, plain):
        (tmp_path / "model").write_bytes(plain)
        size = _codec.Encoder(plain).vocab_size
        result = run_command(
            "tokens",
            tmp_path / "model",
            "--special",
            "<|endoftext|>",
            "--byte-fallback",
            "--out",
            tmp_path / "new",
        )
        assert result.returncode == 0, result.stderr
        new = (tmp_path / "new").read_bytes()
        assert _codec.special_tokens(new) == {"<|endoftext|>": size}
        assert _codec.Encoder(new).byte_fallback
        assert (tmp_path / "model").read_bytes() == plain
        assert sorted(p.name for p in tmp_path.iterdir()) == ["model", "new"]  # no temporary
        listed = run_command("tokens", tmp_path / "new")
        assert listed.returncode == 0 and f"{size}\t'<|endoftext|>'" in listed.stdout
        assert "byte fallback: yes" in listed.stdout

    @pytest.mark.parametrize(
        "args, message",
        [
            (["train", "{in}", "--out", "{tmp}/m", "--special", "x"], "at least two grapheme"),
            (
                ["train", "{in}", "--out", "{tmp}/m", "--special", "<|a|>", "--special", "<|a|>"],
                "given twice",
            ),
            (
                ["tokens", "{model}", "--special", "oov", "--out", "{tmp}/m"],
                "token of unknown clusters",
            ),
            (["tokens", "{model}", "--special", "<|a\n|>", "--out", "{tmp}/m"], "line feed"),
            (
                ["tokens", "{model}", "--special", "token", "--out", "{tmp}/m"],
                "of the model already stands for this text",
            ),
            (
                ["train", "{in}", "--out", "{tmp}/m", "--model", "{model}", "--special", "token"],
                "of the model already stands for this text",
            ),
            # Words the model has no token for, which ordinary text holds.
            (["tokens", "{model}", "--special", "dog", "--out", "{tmp}/m"], "ordinary text"),
            (["train", "{in}", "--out", "{tmp}/m", "--special", "end of text"], "ordinary text"),
            (["tokens", "{model}", "--byte-fallback"], "give --out NEW_MODEL"),
            (["tokens", "{model}", "--out", "{tmp}/m"], "nothing to add"),
            (["tokens", "{model}", "--byte-fallback", "--out", "{tmp}"], "is a folder"),
            (
                ["tokens", "{tmp}/missing", "--byte-fallback", "--out", "{tmp}/m"],
                "cannot read the model",
            ),
        ],
    )
    def test_errors_leave_nothing(self, tmp_path, plain, args, message):
        (tmp_path / "model").write_bytes(plain)
        (tmp_path / "in.txt").write_text("pair pair the", encoding="utf-8")
        names = {"in": tmp_path / "in.txt", "tmp": tmp_path, "model": tmp_path / "model"}
        result = run_command(*[a.format(**names) for a in args])
        assert result.returncode in (1, 2), result.stderr
        assert message in result.stderr and "Traceback" not in result.stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.txt", "model"]


class TestEncodeParts:
    """encode_parts: a piece's parts normalised and encoded in one call,
    against normalise_counted, encode_documents and count_id one by one."""

    PARTS = [
        b"pair pair",
        b"",
        "caf\u00e9 \u2603 <|im_start|>user".encode(),
        b"bad \xff tail \xc3",  # ill-formed, and a sequence cut short at the end
        b"\xed\xa0\x80 lone surrogate",
        "<|im_end|>\U0001f44b\U0001f3fd the <|im_start|>".encode(),
        b"\x81pair",  # a stray continuation byte that the part before does not complete
        "\u00e9\u2603 ".encode() * 300,
    ]

    @pytest.mark.parametrize("kind", ["Encoder", "ExactEncoder"])
    @pytest.mark.parametrize("model", ["plain", "tokens_model"])
    @pytest.mark.parametrize("parts", [PARTS, PARTS[::-1], [memoryview(p) for p in PARTS]])
    def test_as_each_part_normalised_and_encoded_alone(self, request, kind, model, parts):
        encoder = getattr(_codec, kind)(request.getfixturevalue(model))
        texts, markers = zip(*(_codec.normalise_counted(bytes(p)) for p in parts))
        expected, ends = encoder.encode_documents("".join(texts), list(accumulate(map(len, texts))))
        unknown = {encoder.oov_id, *range(3, 259)} - {None}
        counted = sum(_codec.count_id(expected.tobytes(), u) for u in unknown)
        ids, token_ends, carets, unknowns, replacing = _codec.encode_parts(encoder, parts, unknown)
        little = array("H", expected)
        if sys.byteorder == "big":
            little.byteswap()
        assert ids == little.tobytes()
        assert token_ends == ends.tolist()
        assert carets == sum(markers) == 3  # the markers of every part, not of the last
        assert unknowns == counted > 0
        assert replacing == [k for k, t in enumerate(texts) if "\ufffd" in t] != []

    def test_nothing(self, plain):
        assert _codec.encode_parts(_codec.Encoder(plain), [], ()) == (b"", [], 0, 0, [])
        assert _codec.encode_parts(_codec.Encoder(plain), [b""], [0])[1] == [0]

    @pytest.mark.parametrize(
        "encoder, parts, error, message",
        [
            ("empty", [b"pair", b"x"], ValueError, 'no "oov"'),
            ("plain", ["pair"], TypeError, "not str"),
            ("plain", [b"pair", 3], TypeError, None),
            ("plain", b"pair", TypeError, None),
            ("bytes", [b"pair"], TypeError, "an Encoder or an ExactEncoder"),
        ],
    )
    def test_refusals(self, plain, encoder, parts, error, message):
        made = {"empty": _codec.Encoder(bytes(24)), "plain": _codec.Encoder(plain), "bytes": plain}
        with pytest.raises(error, match=message):
            _codec.encode_parts(made[encoder], parts, ())
