"""tavrel_corpus.Tokenizer: the ids of the corpus command, special tokens,
offsets, batches on threads, decoding and errors."""

from __future__ import annotations

import hashlib
import subprocess
import sys
import threading
from array import array
from pathlib import Path

import pytest
from tokenizer_models import SPECIAL, UNKNOWN, WORDS, train_models, training_text

from tavrel_corpus import Tokenizer, normalise, read_tokens
from tavrel_corpus.tokenizer.model import identity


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
        with pytest.raises(ValueError, match="not a special token of the model"):
            tok.encode("x", allowed_special="<|nope|>")
        with pytest.raises(TypeError, match="collection of str"):
            tok.encode("x", allowed_special={b"<|pad|>"})  # type: ignore[arg-type]

    def test_one_str_names_one_special_token(self, tok):
        text = "a<|endoftext|>b<|pad|>"
        one = tok.encode(text, allowed_special="<|endoftext|>", disallowed_special=())
        assert one == tok.encode(text, allowed_special={"<|endoftext|>"}, disallowed_special=())
        assert tok.special_tokens["<|endoftext|>"] in one
        with pytest.raises(ValueError, match=r"special token '<\|pad\|>'"):
            tok.encode("<|pad|>", disallowed_special="<|pad|>")
        assert tok.encode_batch([text], allowed_special="<|endoftext|>", disallowed_special=()) == [
            one
        ]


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

    @pytest.mark.parametrize("which", ["tok", "plain"])
    @pytest.mark.parametrize("text", TEXTS + [DOCUMENT * 5, "\u2603\U0001f44b" * 300 + "x"])
    def test_arrays_hold_the_same_offsets(self, request, which, text):
        tok: Tokenizer = request.getfixturevalue(which)
        ids, offsets = tok.encode_with_offsets_array(text)
        want_ids, want_spans = tok.encode_with_offsets(text)
        assert ids.typecode == "H" and offsets.typecode == "I"
        assert ids.tolist() == want_ids
        assert list(zip(offsets[::2], offsets[1::2])) == want_spans

    def test_allowed_special_tokens_span_their_text(self, tok):
        text = "the<|pad|>x \u2603<|endoftext|><|im_end|>"
        ids, spans = tok.encode_with_offsets(text, allowed_special="all")
        assert ids == tok.encode(text, allowed_special="all")
        pad = ids.index(tok.special_tokens["<|pad|>"])
        assert spans[pad] == (3, 10) and text[slice(*spans[-1])] == "<|im_end|>"
        assert [text[s:e] for s, e in spans[pad + 1 : pad + 3]] == ["x", " "]
        with pytest.raises(ValueError, match="holds the special token"):
            tok.encode_with_offsets(text, allowed_special="<|pad|>", disallowed_special="all")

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

    @pytest.mark.parametrize("text", ["a\ud800b", "\udfff", "x\ud83d\ude00 caf\u00e9\ud800"])
    def test_lone_surrogates_read_as_replacement(self, tok, text):
        # One U+FFFD each, as tiktoken reads them; a pair of lone halves is
        # not joined, so str indexes stay those of the text.
        fixed = "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)
        want = tok.encode_ordinary(fixed)
        assert tok.encode(text) == tok.encode_ordinary(text) == want
        assert tok.encode_ordinary_batch([text, "the"]) == [want, tok.encode("the")]
        assert tok.encode_with_offsets(text) == tok.encode_with_offsets(fixed)
        assert tok.decode(want) == fixed

    @pytest.mark.parametrize("threads", [0, -1])
    def test_threads_below_one_are_refused(self, tok, threads):
        with pytest.raises(ValueError, match="num_threads must be 1 or more"):
            tok.encode_ordinary_batch(["the"], num_threads=threads)
        with pytest.raises(ValueError, match="num_threads must be 1 or more"):
            tok.encode_batch(["the"], num_threads=threads, allowed_special="all")

    def test_damaged_model(self, tmp_path, models):
        data = models[1].read_bytes()
        with pytest.raises(ValueError, match="damaged"):
            Tokenizer(data[:-3])
        (tmp_path / "m").write_bytes(data[:40])
        with pytest.raises(ValueError, match="damaged"):
            Tokenizer.from_file(tmp_path / "m")

    def test_the_model_hash_is_checked(self, tmp_path, models):
        data = models[1].read_bytes()
        tok = Tokenizer(data)
        assert tok.sha256 == identity(data)  # the corpus manifest's model_sha256
        file_hash = hashlib.sha256(data).hexdigest()
        for good in (tok.sha256, file_hash, file_hash.upper()):
            assert Tokenizer.from_file(models[1], sha256=good).encode("the") == tok.encode("the")
            assert Tokenizer(data, sha256=good).sha256 == tok.sha256
        # A flipped bit that still parses as a model: another model, refused.
        for at in range(len(data) - 1, 24, -1):
            flipped = bytearray(data)
            flipped[at] ^= 0x01
            try:
                Tokenizer(bytes(flipped))
            except ValueError:
                continue
            (tmp_path / "m").write_bytes(flipped)
            with pytest.raises(ValueError, match=r"m has SHA-256 .* damaged or another model"):
                Tokenizer.from_file(tmp_path / "m", sha256=tok.sha256)
            with pytest.raises(ValueError, match="damaged or another model"):
                Tokenizer.from_bytes(bytes(flipped), sha256=file_hash)
            break
        else:
            pytest.fail("no flip loads")

    def test_a_path_is_no_model(self, models):
        with pytest.raises(TypeError, match="from_file"):
            Tokenizer(str(models[1]))  # type: ignore[arg-type]

    def test_missing_model_file(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            Tokenizer.from_file(tmp_path / "none")

    def test_unknown_encoding(self, models):
        with pytest.raises(ValueError, match='"learned" or "exact"'):
            Tokenizer.from_file(models[0], encoding="fast")  # type: ignore[arg-type]

    def test_exact_encoding_prints_nothing(self, models, capfd):
        Tokenizer.from_file(models[0], encoding="exact").encode(DOCUMENT)
        assert capfd.readouterr() == ("", "")
