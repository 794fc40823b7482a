"""tavrel_corpus.hf: the model as a `transformers` tokenizer, checked against
transformers' own truncation and padding."""

from __future__ import annotations

from pathlib import Path

import pytest

transformers = pytest.importorskip("transformers")
numpy = pytest.importorskip("numpy")

from tokenizer_models import UNKNOWN, WORDS, train_models  # noqa: E402

from tavrel_corpus import Tokenizer  # noqa: E402
from tavrel_corpus.hf import TavrelTokenizer  # noqa: E402

LINES = [" ".join(WORDS[: 1 + i % len(WORDS)]) * (1 + i % 3) for i in range(12)] + [
    "the<|endoftext|>end",
    f"{UNKNOWN} caf\u00e9",
    "x",
]


@pytest.fixture(scope="module")
def models(tmp_path_factory) -> tuple[Path, Path]:
    return train_models(tmp_path_factory.mktemp("hf"))


@pytest.fixture(scope="module")
def hf(models) -> TavrelTokenizer:
    return TavrelTokenizer(models[1])


@pytest.fixture(scope="module")
def tok(models) -> Tokenizer:
    return Tokenizer.from_file(models[1])


def expected(hf: TavrelTokenizer, tok: Tokenizer, texts, **options):
    """What transformers' own prepare_for_model and pad make of our ids."""
    padding = options.pop("padding", False)
    tensors = options.pop("return_tensors", None)
    multiple = options.pop("pad_to_multiple_of", None)
    rows = [hf.prepare_for_model(tok.encode(t, allowed_special="all"), **options) for t in texts]
    width = options.get("max_length") if padding == "max_length" else None
    return hf.pad(
        rows, padding=padding, max_length=width, pad_to_multiple_of=multiple, return_tensors=tensors
    )


class TestCall:
    @pytest.mark.parametrize(
        "options",
        [
            {"padding": True},
            {"padding": "max_length", "max_length": 40},
            {"padding": True, "truncation": True, "max_length": 5},
            {"padding": True, "pad_to_multiple_of": 8},
            {"padding": "max_length", "max_length": 3},  # longer rows stay whole
        ],
    )
    def test_batches_as_transformers_pads_them(self, hf, tok, options):
        got = hf(LINES, **options)
        want = expected(hf, tok, LINES, **options)
        assert got["input_ids"] == want["input_ids"]
        assert got["attention_mask"] == want["attention_mask"]

    @pytest.mark.parametrize("tensors", ["np", None])
    @pytest.mark.parametrize("side", ["left", "right"])
    def test_padding_sides(self, hf, tok, side, tensors):
        got = hf(LINES, padding=True, return_tensors=tensors, padding_side=side)
        want = hf.pad(
            {"input_ids": [tok.encode(t, allowed_special="all") for t in LINES]},
            padding=True,
            padding_side=side,
            return_tensors=tensors,
        )
        if tensors == "np":
            assert isinstance(got["input_ids"], numpy.ndarray)
            assert got["input_ids"].dtype == numpy.int64
        for key in ("input_ids", "attention_mask"):
            assert numpy.asarray(got[key]).tolist() == numpy.asarray(want[key]).tolist()
        bare = hf(LINES, padding=True, return_tensors=tensors, return_attention_mask=False)
        assert set(bare) == {"input_ids"}

    def test_left_truncation(self, hf, tok):
        hf_left = TavrelTokenizer(hf.model_path, truncation_side="left")
        ids = hf_left(LINES[5], truncation=True, max_length=4)["input_ids"]
        assert ids == tok.encode(LINES[5])[-4:]

    def test_one_text(self, hf, tok):
        assert hf("the caf\u00e9")["input_ids"] == tok.encode("the caf\u00e9")
        one = hf("the caf\u00e9", return_tensors="np")["input_ids"]
        assert one.shape == (1, len(tok.encode("the caf\u00e9")))

    def test_special_tokens_in_text_become_their_ids(self, hf, tok):
        ids = hf("the<|endoftext|>")["input_ids"]
        assert ids[-1] == hf.eos_token_id == tok.special_tokens["<|endoftext|>"]

    def test_pairs_go_through_transformers(self, hf, tok):
        got = hf("the", "end")["input_ids"]
        assert got == tok.encode("the") + tok.encode("end")


class TestTokens:
    def test_roles(self, hf, tok):
        special = tok.special_tokens
        assert hf.eos_token_id == hf.bos_token_id == special["<|endoftext|>"]
        assert hf.pad_token_id == special["<|pad|>"]
        assert hf.unk_token == "oov" and hf.unk_token_id == tok.oov_id
        assert len(hf) == len(hf.get_vocab())

    def test_refuses_a_role_the_model_lacks(self, models):
        with pytest.raises(ValueError, match="not a special token of the model"):
            TavrelTokenizer(models[1], eos_token="</s>")

    def test_tokens_and_ids_map_both_ways(self, hf, tok):
        text = f"the caf\u00e9 {UNKNOWN}<|endoftext|>"
        tokens = hf.tokenize(text)
        assert hf.convert_tokens_to_ids(tokens) == tok.encode(text, allowed_special="all")
        assert hf.convert_tokens_to_string(tokens) == text
        vocab = hf.get_vocab()
        assert len(set(vocab.values())) == len(vocab)

    def test_decode_skips_special_tokens(self, hf, tok):
        ids = hf("the<|endoftext|><|pad|>end")["input_ids"]
        assert hf.decode(ids) == "the<|endoftext|><|pad|>end"
        assert hf.decode(ids, skip_special_tokens=True) == "theend"
        assert hf.batch_decode([ids, ids[:1]], skip_special_tokens=True) == [
            "theend",
            tok.decode(ids[:1]),
        ]


class TestSaved:
    def test_save_and_load_a_folder(self, tmp_path, hf):
        hf.save_pretrained(tmp_path / "saved")
        assert (tmp_path / "saved" / "tavrel.model").read_bytes() == Path(
            hf.model_path
        ).read_bytes()
        for loader in (TavrelTokenizer, transformers.AutoTokenizer):
            again = loader.from_pretrained(tmp_path / "saved")
            assert type(again) is TavrelTokenizer
            assert again(LINES, padding=True)["input_ids"] == hf(LINES, padding=True)["input_ids"]
            assert (again.eos_token_id, again.pad_token_id, again.unk_token_id) == (
                hf.eos_token_id,
                hf.pad_token_id,
                hf.unk_token_id,
            )

    def test_exact_encoding_is_kept(self, tmp_path, models):
        exact = TavrelTokenizer(models[0], encoding="exact")
        exact.save_pretrained(tmp_path / "exact")
        again = transformers.AutoTokenizer.from_pretrained(tmp_path / "exact")
        text = " ".join(WORDS)
        want = Tokenizer.from_file(models[0], encoding="exact").encode(text)
        assert again(text)["input_ids"] == want
