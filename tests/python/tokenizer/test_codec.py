"""tavrel_corpus._codec: the learned encoder (merges in the order training
learned them), its base ids, its round trip, its threads and its errors."""

from __future__ import annotations

import os
import random
import re
import threading
from array import array
from pathlib import Path

import pytest
from conftest import CORPUS_DIR, model_bytes
from tokenizer_models import model_entries

import tavrel
from tavrel_corpus import normalise

_codec = pytest.importorskip("tavrel_corpus._codec")


# "oov" -> 0, a..e -> 1..5.
LETTERS = [(b"oov", 0)] + [(bytes([ord("a") + i]), i + 1) for i in range(5)]


def encoder(merges, texts=LETTERS) -> _codec.Encoder:
    return _codec.Encoder(model_bytes(merges=merges, texts=texts))


class TestRule:
    @pytest.mark.parametrize(
        "merges, text, ids",
        [
            ([(1, 2, 10)], "", []),
            ([(1, 2, 10)], "a", [1]),
            ([], "abab", [1, 2, 1, 2]),
            # Data.encode stops at the most frequent pair, (3, 4), which is
            # no merge; the learned order merges (1, 2) all the same.
            ([(1, 2, 10)], "abcdcd", [10, 3, 4, 3, 4]),
            ([(1, 2, 10), (10, 3, 11)], "abcab", [11, 10]),
            # (3, 4) is present from the start but learned late; (10, 3)
            # appears only once (1, 2) has merged, and goes first.
            ([(1, 2, 10), (3, 4, 30), (10, 3, 20)], "abcd", [20, 4]),
            ([(1, 2, 11), (2, 3, 10)], "abc", [1, 10]),
            ([(1, 1, 10)], "aaa", [10, 1]),
            ([(1, 1, 10), (10, 10, 11)], "aaaa", [11]),
            # Odd models: a merge into one of its parts, into an id below its
            # parts, and two pairs sharing a merged id (leftmost first).
            ([(1, 2, 1)], "abbbc", [1, 3]),
            ([(4, 5, 1), (1, 4, 2)], "ded", [2]),
            ([(1, 2, 9), (2, 3, 9)], "bcabc", [9, 1, 9]),
            ([(1, 2, 9), (2, 3, 9)], "abcbc", [9, 3, 9]),
            # Unknown clusters take the id of "oov".
            ([(1, 0, 10)], "a\u2603", [10]),
            ([], "x\r\nb", [0, 0, 2]),
            ([], "e\u0301\U0001f469\u200d\U0001f4bb", [0, 0]),
        ],
    )
    def test_worked_examples(self, merges, text, ids):
        result = encoder(merges).encode(text)
        assert isinstance(result, array) and result.typecode == "H"
        assert result.tolist() == ids

    def test_numpy_reads_the_ids_without_copying(self):
        numpy = pytest.importorskip("numpy")
        result = encoder([(1, 2, 10)]).encode("abcab")
        view = numpy.frombuffer(result, dtype=numpy.uint16)
        assert view.tolist() == [10, 3, 10]
        result[0] = 7
        assert view[0] == 7


@pytest.fixture(scope="module")
def trained(tmp_path_factory) -> tuple[Path, str]:
    """A model trained on a small mixed text, and that text."""
    work = tmp_path_factory.mktemp("codec")
    rng = random.Random(14)
    words = [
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
    text = " ".join(rng.choice(words) for _ in range(30_000))
    (work / "in.txt").write_text(text, encoding="utf-8")
    (work / "empty").write_bytes(bytes(24))
    old = os.getcwd()
    os.chdir(work)
    try:
        fd = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        try:
            tavrel.load_from_file("empty").train("in.txt", False, "train.log")
        finally:
            os.dup2(fd, 1)
            os.close(fd)
            os.close(null)
    finally:
        os.chdir(old)
    return work / "tokenizer", text


def samples(text: str) -> list[str]:
    """Texts the model mostly knows, with clusters it does not."""
    rng = random.Random(5)
    out = [text[i : i + 3000] for i in range(0, 30_000, 3000)]
    out.append("unknown \u2603 and \u05e9\u05dc\u05d5\u05dd, <|im_start|>x\n")
    out.append("\u2603")
    out.append(
        " ".join(rng.choice(["pair", "\u00e9", "\u2603\u2603", "g\u0308"]) for _ in range(500))
    )
    path = CORPUS_DIR / "multilingual.txt"
    if path.exists():
        out.append(path.read_bytes()[:20_000].decode("utf-8", "replace"))
    return out


@pytest.fixture(scope="module")
def base_only(trained) -> _codec.Encoder:
    """The trained model without its merges: its ids are the base ids."""
    lookup, _, texts = model_entries(trained[0].read_bytes())
    return _codec.Encoder(model_bytes(lookup=lookup, texts=texts))


class TestWithTrainedModel:
    def test_base_ids_are_those_of_data_encode(self, trained, base_only, write_model, capfd):
        lookup, _, texts = model_entries(trained[0].read_bytes())
        exact = tavrel.load_from_file(write_model(model_bytes(lookup=lookup, texts=texts)))
        for sample in samples(trained[1]):
            assert base_only.encode(sample).tolist() == exact.encode(sample)
        capfd.readouterr()

    def test_decode_gives_the_text_less_unknown_clusters(self, trained, base_only):
        path, text = trained
        model = tavrel.load_from_file(str(path))
        learned = _codec.Encoder.from_file(path)
        for sample in samples(text):
            base = base_only.encode(sample)
            known = "".join(model.decode([i]) for i in base)  # "oov" decodes to ""
            assert 0 in base or known == sample
            assert model.decode(learned.encode(sample)) == known
        # The learned encoding compresses: well under one id per cluster.
        assert len(learned.encode(text)) < len(base_only.encode(text)) / 2

    @pytest.mark.parametrize(
        "merges",
        [
            None,
            [(1, 2, 10), (10, 3, 11)],
            [(1, 2, 1)],
            [(4, 5, 1), (1, 4, 2)],
            [(1, 2, 9), (2, 3, 9)],
        ],
    )
    def test_exact_encoder_gives_the_ids_of_data_encode(self, trained, write_model, capfd, merges):
        path, text = trained
        data = path.read_bytes() if merges is None else model_bytes(merges=merges, texts=LETTERS)
        model = tavrel.load_from_file(write_model(data))
        exact = _codec.ExactEncoder(data)
        texts = samples(text) + ["", "a", "abcabcab", "ded" * 50, "bcabc" * 7, text[:60_000]]
        capfd.readouterr()
        ids = [exact.encode(sample).tolist() for sample in texts]
        assert capfd.readouterr().out == ""  # no diagnostic line
        assert ids == [model.encode(sample) for sample in texts]
        capfd.readouterr()

    @pytest.mark.parametrize("kind", ["Encoder", "ExactEncoder"])
    def test_threads_sharing_one_encoder(self, trained, kind):
        path, text = trained
        learned = getattr(_codec, kind).from_file(str(path))
        texts = samples(text) * 3
        expected = [learned.encode(t) for t in texts]
        results: dict[int, list[array]] = {}
        start = threading.Barrier(4)

        def work(worker: int) -> None:
            start.wait()
            results[worker] = [learned.encode(t) for t in texts[worker::4]]

        threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for worker in range(4):
            assert results[worker] == expected[worker::4]


MARKED = "<|im_start|>user\nthe pair<|im_end|>\n<|im_sta caf\u00e9 \u2603 na\u0308ive\r\n"


class TestTokenizerCalls:
    """The calls behind tavrel_corpus.Tokenizer: text as training reads it,
    lists, batches on threads, offsets and decoding."""

    @pytest.mark.parametrize("kind", ["Encoder", "ExactEncoder"])
    def test_encode_ordinary_reads_markers_as_training_does(self, trained, kind):
        path, text = trained
        enc = getattr(_codec, kind).from_file(path)
        for sample in samples(text) + [MARKED, MARKED * 50]:
            want = enc.encode(normalise(sample.encode())).tolist()
            assert enc.encode_ordinary(sample) == want
            assert enc.encode_ordinary_array(sample).tolist() == want

    @pytest.mark.parametrize("threads", [1, 2, 7])
    def test_batches_give_the_ids_of_one_text_at_a_time(self, trained, threads):
        path, text = trained
        enc = _codec.Encoder.from_file(path)
        texts = samples(text) * 3 + [MARKED] * 40 + [""]
        assert enc.encode_ordinary_batch(texts, threads) == [enc.encode_ordinary(t) for t in texts]
        assert enc.encode_ordinary_batch((), threads) == []

    @pytest.mark.parametrize(
        "texts, error, message",
        [
            ("ab", TypeError, "not a str"),
            (3, TypeError, "not iterable"),
            (["a", b"b"], TypeError, r"items must be str, not bytes \(item 1\)"),
        ],
    )
    def test_batches_refuse_what_is_not_str(self, texts, error, message):
        with pytest.raises(error, match=message):
            encoder([]).encode_ordinary_batch(texts, 2)

    def test_a_batch_without_oov_fails_whole(self):
        enc = _codec.Encoder(bytes(24))
        with pytest.raises(ValueError, match='no "oov" entry'):
            enc.encode_ordinary_batch([""] * 100 + ["x"], 2)

    @pytest.mark.parametrize("kind", ["Encoder", "ExactEncoder"])
    def test_offsets_tile_the_text(self, trained, kind):
        path, text = trained
        enc = getattr(_codec, kind).from_file(path)
        model = tavrel.load_from_file(str(path))
        for sample in samples(text) + [MARKED, "", "<|im_end|>"]:
            ids, offsets = enc.encode_with_offsets(sample)
            assert ids == enc.encode_ordinary(sample)
            assert [end for _, end in offsets[:-1]] == [start for start, _ in offsets[1:]]
            assert (
                offsets == [] if not sample else (offsets[0][0], offsets[-1][1]) == (0, len(sample))
            )
            for id, (start, end) in zip(ids, offsets):
                piece = normalise(sample[start:end].encode())
                # "oov" stands for clusters and decodes to nothing.
                assert model.decode([id]) in (piece, "")

    @pytest.mark.parametrize(
        "merges, text, offsets",
        [
            ([(1, 2, 10)], "<|im_start|>ab", [(0, 12), (12, 14)]),
            ([(1, 2, 10)], "a<|im_end|>b\u2603", [(0, 1), (1, 11), (11, 12), (12, 13)]),
            ([(1, 2, 1)], "abb\u0301bc", [(0, 5), (5, 6)]),
            ([(1, 2, 9), (2, 3, 9)], "bcabc", [(0, 2), (2, 3), (3, 5)]),
        ],
    )
    def test_offsets_worked_examples(self, merges, text, offsets):
        texts = LETTERS + [(b"b\xcc\x81", 2)]
        assert encoder(merges, texts).encode_with_offsets(text)[1] == offsets

    def test_decode(self, trained, capfd):
        path, text = trained
        enc = _codec.Encoder.from_file(path)
        model = tavrel.load_from_file(str(path))
        ids = enc.encode_ordinary(text[:5000])
        assert enc.decode(ids) == model.decode(ids) == text[:5000]
        assert enc.decode_bytes(ids) == text[:5000].encode()
        assert enc.decode(range(0)) == "" and enc.decode_bytes(()) == b""

    def test_decode_reads_ill_formed_bytes_as_data_decode(self, load):
        data = model_bytes(lookup=[(1, b"\xe2\x98"), (2, b"a"), (3, b"\xff")])
        model = load(lookup=[(1, b"\xe2\x98"), (2, b"a"), (3, b"\xff")])
        for ids in ([1, 2], [1, 3, 1], [3]):
            assert _codec.Encoder(data).decode(ids) == model.decode(ids)

    @pytest.mark.parametrize(
        "ids, error, message",
        [
            ([1, 6], ValueError, "^6 is not a token id of the model$"),
            ([-1], ValueError, "-1 is not a token id"),
            ([1 << 80], ValueError, "is not a token id"),
            ([65535], ValueError, "65535 is not a token id"),
            (["a"], TypeError, "integer"),
            (3, TypeError, "sequence of ids"),
        ],
    )
    def test_decode_refuses_ids_outside_the_model(self, ids, error, message):
        enc = _codec.Encoder(model_bytes(lookup=[(0, b""), (1, b"a")], texts=LETTERS))
        with pytest.raises(error, match=message):
            enc.decode(ids)
        with pytest.raises(error, match=message):
            enc.decode_bytes(ids)

    def test_oov_id_and_markers(self):
        assert encoder([]).oov_id == 0
        assert _codec.Encoder(bytes(24)).oov_id is None
        assert _codec.chat_markers == ("<|im_start|>", "<|im_end|>")


class TestErrors:
    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: encoder([]).encode(b"ab"), TypeError, "must be str, not bytes"),
            (lambda: encoder([]).encode(None), TypeError, "must be str, not NoneType"),
            (lambda: encoder([]).encode("\ud800"), UnicodeEncodeError, "surrogates"),
            (lambda: _codec.Encoder(bytes(24)).encode("ab"), ValueError, 'no "oov" entry'),
            (lambda: _codec.ExactEncoder(bytes(24)).encode("ab"), ValueError, 'no "oov" entry'),
            (lambda: _codec.ExactEncoder(b"\x05"), ValueError, "model file is damaged"),
            (
                lambda: _codec.Encoder(b"\x05" + bytes(30)),
                ValueError,
                "model file is damaged: .*unexpected end of data",
            ),
            (lambda: _codec.Encoder("model"), TypeError, "Encoder.from_file"),
            (lambda: _codec.Encoder(3), TypeError, "bytes-like"),
            (
                lambda: _codec.Encoder.from_file("/nonexistent/model"),
                FileNotFoundError,
                "/nonexistent/model",
            ),
            (lambda: _codec.Encoder.from_file("/"), IsADirectoryError, "Is a directory: '/'"),
            (lambda: _codec.Encoder.from_file(3), TypeError, "os.PathLike object, not int"),
        ],
    )
    def test_clear_exceptions(self, call, error, message):
        with pytest.raises(error, match=message):
            call()

    @pytest.mark.parametrize("kind", ["Encoder", "ExactEncoder"])
    @pytest.mark.parametrize(
        "call",
        [
            lambda enc, text: enc.encode(text),
            lambda enc, text: enc.encode_ordinary(text),
            lambda enc, text: enc.encode_ordinary_array(text),
            lambda enc, text: enc.encode_ordinary_batch([text], 2),
            lambda enc, text: enc.encode_with_offsets(text),
            lambda enc, text: enc.encode_documents(text, [1, len(text)]),
        ],
    )
    @pytest.mark.parametrize("length", [2, 2000])  # with and without the interpreter lock
    def test_every_encoding_call_names_a_missing_oov(self, kind, call, length):
        enc = getattr(_codec, kind)(bytes(24))
        with pytest.raises(
            ValueError, match='^the text holds a grapheme cluster .* no "oov" entry'
        ):
            call(enc, "x" * length)

    def test_a_damaged_model_file_is_named(self, tmp_path):
        path = tmp_path / "model"
        path.write_bytes(b"\x05")
        message = f"^the model file {re.escape(str(path))} is damaged: model file decoding error: "
        for kind in ("Encoder", "ExactEncoder"):
            with pytest.raises(ValueError, match=message):
                getattr(_codec, kind).from_file(path)

    def test_empty_model_encodes_the_empty_text(self):
        assert _codec.Encoder(bytes(24)).encode("").tolist() == []
        assert _codec.Encoder(memoryview(bytes(24))).merges == 0
