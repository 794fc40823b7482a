"""tavrel_corpus.Tokenizer: the ids of the corpus command, special tokens,
offsets, batches on threads, decoding and errors."""

from __future__ import annotations

import subprocess
import sys
import threading
from array import array
from pathlib import Path

import pytest
from tokenizer_models import SPECIAL, UNKNOWN, WORDS, train_models, training_text

from tavrel_corpus import Tokenizer, normalise, read_tokens


@pytest.fixture(scope="module")
def models(tmp_path_factory) -> tuple[Path, Path]:
    return train_models(tmp_path_factory.mktemp("tokenizer"))


@pytest.fixture(scope="module")
def tok(models) -> Tokenizer:
    """Special tokens and byte fallback."""
    return Tokenizer.from_file(models[1])


@pytest.fixture(scope="module")
def plain(models) -> Tokenizer:
    """No special tokens; unknown clusters become "oov"."""
    return Tokenizer.from_file(models[0])


DOCUMENT = (
    "<|im_start|>user\nthe caf\u00e9 token<|im_end|>\n<|im_start|>assistant\n"
    f"{UNKNOWN} merge <|endoftext|> na\u0308ive\r\n\U0001f44b\U0001f3fd the end"
)

TEXTS = [
    "",
    "the",
    DOCUMENT,
    "<|im_start|><|im_end|><|im_start|>",
    "<|im_sta",  # a marker cut short stays text
    "e\u0301\u0301 \U0001f469\u200d\U0001f4bb x",  # long clusters
    UNKNOWN * 3,
    "\r\n\r\n\n\r",
]


class TestEncode:
    @pytest.mark.parametrize("encoding", ["learned", "exact"])
    @pytest.mark.parametrize("which", [0, 1], ids=["plain", "special"])
    def test_same_ids_as_the_corpus_command(self, tmp_path, models, encoding, which):
        document = DOCUMENT * 20 + training_text(400)
        (tmp_path / "doc.txt").write_text(document, encoding="utf-8", newline="")
        result = subprocess.run(
            [
                sys.executable,
                "-m",
                "tavrel_corpus",
                "encode",
                models[which],
                tmp_path / "doc.txt",
                "--out",
                tmp_path / "ids",
                "--workers",
                "1",
                "--encoding",
                encoding,
            ],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0, result.stderr
        want = list(read_tokens(tmp_path / "ids"))
        tok = Tokenizer.from_file(models[which], encoding=encoding)
        # The command writes the chat markers the model has as its ids.
        kept = {"<|im_start|>", "<|im_end|>"} & tok.special_tokens.keys()
        assert bool(kept) == bool(which)
        assert tok.encode(document, allowed_special=kept, disallowed_special=()) == want
        assert tok.encode_batch([document], allowed_special=kept, disallowed_special=())[0] == want
        if not kept:
            assert tok.encode_ordinary(document) == want

    def test_markers_read_as_caret(self, tok):
        caret = "^user\nthe end^"
        assert tok.encode_ordinary("<|im_start|>user\nthe end<|im_end|>") == tok.encode_ordinary(
            caret
        )

    @pytest.mark.parametrize("text", TEXTS)
    def test_byte_fallback_round_trips(self, tok, text):
        assert tok.byte_fallback
        assert tok.decode(tok.encode_ordinary(text)) == normalise(text.encode())

    def test_unknown_clusters_become_oov_without_byte_fallback(self, plain):
        assert not plain.byte_fallback
        ids = plain.encode_ordinary(f"the {UNKNOWN}")
        assert ids.count(plain.oov_id) == len(UNKNOWN)
        assert plain.decode(ids) == "the "

    def test_numpy_form_without_a_copy(self, tok):
        numpy = pytest.importorskip("numpy")
        ids = tok.encode_to_numpy(DOCUMENT)
        assert ids.dtype == numpy.uint16 and not ids.flags.owndata
        assert ids.tolist() == tok.encode_ordinary(DOCUMENT)
        assert tok.encode_ordinary_array(DOCUMENT) == array("H", ids.tolist())


class TestSpecialTokens:
    def test_the_model_names_them(self, tok, plain):
        special = tok.special_tokens
        assert list(special) == SPECIAL
        assert all(tok.token_bytes(i) == t.encode() for t, i in special.items())
        assert plain.special_tokens == {}

    def test_allowed_ones_become_their_ids(self, tok):
        end = tok.special_tokens["<|endoftext|>"]
        ids = tok.encode("the<|endoftext|>the", allowed_special={"<|endoftext|>"})
        assert ids == tok.encode_ordinary("the") + [end] + tok.encode_ordinary("the")
        assert tok.encode("<|endoftext|>", allowed_special="all") == [end]

    def test_no_merge_crosses_a_special_token(self, tok):
        pad = tok.special_tokens["<|pad|>"]
        ids = tok.encode("tok<|pad|>en", allowed_special="all")
        assert ids == tok.encode_ordinary("tok") + [pad] + tok.encode_ordinary("en")

    @pytest.mark.parametrize(
        "kwargs", [{}, {"allowed_special": {"<|pad|>"}}, {"disallowed_special": {"<|endoftext|>"}}]
    )
    def test_disallowed_ones_are_refused(self, tok, kwargs):
        with pytest.raises(ValueError, match=r"special token '<\|endoftext\|>'.*allowed_special"):
            tok.encode("a <|endoftext|> b", **kwargs)

    def test_not_disallowed_ones_are_text(self, tok):
        text = "a <|endoftext|> b"
        assert tok.encode(text, disallowed_special=()) == tok.encode_ordinary(text)

    def test_a_chat_marker_that_is_special_is_one_like_any_other(self, tok):
        # "<|im_end|>" is a special token of the model, "<|im_start|>" is not.
        text = "<|im_start|>hi<|im_end|>"
        with pytest.raises(ValueError, match=r"special token '<\|im_end\|>'"):
            tok.encode(text)
        end = tok.special_tokens["<|im_end|>"]
        assert tok.encode(text, allowed_special={"<|im_end|>"}) == tok.encode_ordinary("^hi") + [
            end
        ]
        assert tok.encode(text, allowed_special="all") == tok.encode_ordinary("^hi") + [end]
        assert tok.encode(text, disallowed_special=()) == tok.encode_ordinary("^hi^")

    def test_unknown_names_are_refused(self, tok):
        with pytest.raises(ValueError, match="not a special token of the model"):
            tok.encode("x", allowed_special={"<|nope|>"})
        with pytest.raises(TypeError, match="not a str"):
            tok.encode("x", allowed_special="<|pad|>")


class TestOffsets:
    @pytest.mark.parametrize("which", ["tok", "plain"])
    @pytest.mark.parametrize("text", TEXTS + [DOCUMENT * 5])
    def test_spans_tile_the_text(self, request, which, text):
        tok: Tokenizer = request.getfixturevalue(which)
        ids, spans = tok.encode_with_offsets(text)
        assert ids == tok.encode_ordinary(text)
        at = 0
        for id, (start, end) in zip(ids, spans):
            # A byte token shares its character's span with its neighbours.
            assert start == at or (start < at and len(tok.token_bytes(id)) == 1)
            assert start < end
            piece = normalise(text[start:end].encode()).encode()
            data = tok.token_bytes(id)
            assert (
                data == piece
                or (id == tok.oov_id and not data)
                or (len(data) == 1 and data in piece)
            )
            at = end
        assert at == len(text)

    def test_a_marker_spans_the_whole_marker(self, plain):
        text = "<|im_end|>" + "\u2603"
        ids, spans = plain.encode_with_offsets(text)
        assert spans[-1] == (10, 11) and spans[0][0] == 0
        assert ids[-1] == plain.oov_id


class TestBatch:
    @pytest.mark.parametrize("threads", [1, 2, 5])
    def test_same_ids_as_one_at_a_time_in_order(self, tok, threads):
        texts = [DOCUMENT[i:] + w for i in range(0, len(DOCUMENT), 7) for w in WORDS]
        want = [tok.encode_ordinary(t) for t in texts]
        assert tok.encode_ordinary_batch(texts, num_threads=threads) == want
        assert tok.encode_batch(texts, num_threads=threads, disallowed_special=()) == want
        allowed = tok.encode_batch(texts, num_threads=threads, allowed_special="all")
        assert allowed == [tok.encode(t, allowed_special="all") for t in texts]
        assert any(a != w for a, w in zip(allowed, want))  # some texts hold a special token
        with pytest.raises(ValueError, match="holds the special token '<.(endoftext|im_end).>'"):
            tok.encode_batch(texts, num_threads=threads)

    def test_empty_and_generator_inputs(self, tok):
        assert tok.encode_batch([]) == []
        assert tok.encode_ordinary_batch(t for t in ["the", ""]) == [tok.encode("the"), []]
        texts = ["the", DOCUMENT, ""]
        assert tok.encode_batch((t for t in texts), allowed_special="all") == [
            tok.encode(t, allowed_special="all") for t in texts
        ]

    @pytest.mark.parametrize(
        "texts, match",
        [
            ("the", "not a str"),
            (["the", b"the"], "items must be str, not bytes .item 1."),
            (["the", None], "items must be str, not NoneType"),
        ],
    )
    def test_refuses_what_is_not_str(self, tok, texts, match):
        with pytest.raises(TypeError, match=match):
            tok.encode_ordinary_batch(texts)

    def test_one_instance_serves_many_threads(self, tok):
        texts = [DOCUMENT * (1 + i % 7) for i in range(40)]
        want = [tok.encode_ordinary(t) for t in texts]
        got: dict[int, list[list[int]]] = {}

        def run(n: int) -> None:
            got[n] = [tok.encode_ordinary(t) for t in texts] + tok.encode_batch(
                texts, num_threads=2, disallowed_special=()
            )

        threads = [threading.Thread(target=run, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(got[n] == want + want for n in range(6))


class TestDecode:
    def test_bytes_and_text(self, tok):
        ids = tok.encode_ordinary("caf\u00e9 \u2603")
        data = tok.decode_bytes(ids)
        assert data == "caf\u00e9 \u2603".encode()
        assert b"".join(tok.token_bytes(i) for i in ids) == data

    def test_ill_formed_bytes_read_as_replacement(self, tok):
        snowman = tok.encode_ordinary("\u2603")
        assert len(snowman) == 3  # its bytes
        assert tok.decode(snowman[:2] + tok.encode_ordinary("a")) == "\ufffda"

    def test_takes_numpy_arrays(self, tok):
        numpy = pytest.importorskip("numpy")
        assert tok.decode(tok.encode_to_numpy("the end")) == "the end"
        assert tok.decode(numpy.array(tok.encode("the"), dtype=numpy.int64)) == "the"

    def test_vocab_size_bounds_the_ids(self, tok):
        assert tok.vocab_size == max(tok.special_tokens.values()) + 1 or tok.vocab_size > max(
            tok.special_tokens.values()
        )
        tok.token_bytes(tok.vocab_size - 1)

    @pytest.mark.parametrize("bad", [-1, "vocab", 70_000, 1 << 70])
    def test_ids_outside_the_model_are_refused(self, tok, bad):
        id = tok.vocab_size if bad == "vocab" else bad
        with pytest.raises(ValueError, match=f"{id} is not a token id of the model"):
            tok.decode([1, id])
        with pytest.raises(ValueError, match="not a token id"):
            tok.token_bytes(id)

    def test_refuses_what_is_not_an_id(self, tok):
        with pytest.raises(TypeError):
            tok.decode(["a"])


class TestErrors:
    @pytest.mark.parametrize(
        "method", ["encode", "encode_ordinary", "encode_with_offsets", "encode_to_numpy"]
    )
    @pytest.mark.parametrize("value", [b"bytes", None, 3])
    def test_non_str_is_refused(self, tok, method, value):
        with pytest.raises(TypeError, match="must be str"):
            getattr(tok, method)(value)

    def test_lone_surrogates_are_refused(self, tok):
        with pytest.raises(UnicodeEncodeError):
            tok.encode("a\ud800")

    def test_damaged_model(self, tmp_path, models):
        data = models[1].read_bytes()
        with pytest.raises(ValueError, match="damaged"):
            Tokenizer(data[:-3])
        (tmp_path / "m").write_bytes(data[:40])
        with pytest.raises(ValueError, match="damaged"):
            Tokenizer.from_file(tmp_path / "m")

    def test_missing_model_file(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            Tokenizer.from_file(tmp_path / "none")

    def test_unknown_encoding(self, models):
        with pytest.raises(ValueError, match='"learned" or "exact"'):
            Tokenizer.from_file(models[0], encoding="fast")  # type: ignore[arg-type]

    def test_exact_encoding_prints_nothing(self, models, capfd):
        Tokenizer.from_file(models[0], encoding="exact").encode(DOCUMENT)
        assert capfd.readouterr() == ("", "")
