"""tavrel_corpus.hf: the model as a `transformers` tokenizer, checked against
transformers' own truncation and padding."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

transformers = pytest.importorskip("transformers")
numpy = pytest.importorskip("numpy")

from tokenizer_models import UNKNOWN, WORDS, train_models  # noqa: E402

from tavrel_corpus import Tokenizer, _codec  # noqa: E402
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


@pytest.fixture(scope="module")
def chat(tmp_path_factory, models) -> TavrelTokenizer:
    """Byte fallback, and the ChatML markers as special tokens."""
    path = tmp_path_factory.mktemp("chat") / "chat.model"
    path.write_bytes(_codec.add_tokens(models[1].read_bytes(), ["<|im_start|>"], False))
    return TavrelTokenizer(path)


class TestNames:
    def test_byte_tokens_and_learned_tokens_keep_their_names(self, hf, tok):
        vocab = hf.get_vocab()
        for byte, id in tok.byte_token_ids.items():
            assert vocab[f"<0x{byte:02X}>"] == id
        for text in ["\n", "token", " ", "\r\n", "caf\u00e9"]:
            (id,) = tok.encode(text)
            assert vocab[text] == id and hf.convert_ids_to_tokens(id) == text
        share = sum(hf.convert_ids_to_tokens(i).startswith("<0x") for i in tok.encode(LINES[5]))
        assert share == 0

    def test_every_id_maps_back(self, hf, tok):
        ids = [i for i in range(tok.vocab_size) if i in hf.get_vocab().values()]
        assert hf.convert_tokens_to_ids(hf.convert_ids_to_tokens(ids)) == ids
        assert len(ids) == len(hf.get_vocab())


class TestAddedTokens:
    @pytest.mark.parametrize("special", [True, False])
    def test_added_tokens_are_real_and_saved(self, tmp_path, models, special):
        hf = TavrelTokenizer(models[1])
        size, top = len(hf), hf.vocab_size
        if special:
            added = hf.add_special_tokens({"additional_special_tokens": ["<|new|>"]})
        else:
            added = hf.add_tokens(["<tool>", "<|endoftext|>", "token"])
        new = "<|new|>" if special else "<tool>"
        assert added == 1 and len(hf) == size + 1
        id = hf.convert_tokens_to_ids(new)
        assert id == top and hf.vocab_size == top + 1
        ids = hf("x" + new + "y")["input_ids"]
        assert ids == hf.tavrel.encode("x") + [id] + hf.tavrel.encode("y")
        assert hf.decode([id]) == new
        assert hf.decode(ids, skip_special_tokens=True) == ("xy" if special else f"x{new}y")
        hf.save_pretrained(tmp_path / "saved")
        again = TavrelTokenizer.from_pretrained(tmp_path / "saved")
        assert again("x" + new + "y")["input_ids"] == ids and len(again) == size + 1
        assert Tokenizer.from_file(tmp_path / "saved" / "tavrel.model").special_tokens[new] == id
        assert again.decode(ids, skip_special_tokens=True) == hf.decode(
            ids, skip_special_tokens=True
        )

    @pytest.mark.parametrize(
        "call, match",
        [
            (lambda t: t.add_special_tokens({"additional_special_tokens": ["token"]}), "learned"),
            (lambda t: t.add_tokens(["\u2603"]), "cluster"),
            (lambda t: t.add_tokens(["the cat"]), "ordinary text holds it"),
            (lambda t: t.add_tokens([AddedToken("<x>", lstrip=True)]), "lstrip"),
        ],
    )
    def test_what_cannot_be_added_is_refused(self, models, call, match):
        hf = TavrelTokenizer(models[1])
        size = len(hf)
        with pytest.raises(ValueError, match=match):
            call(hf)
        assert len(hf) == size


AddedToken = transformers.AddedToken


class TestOffsets:
    @pytest.mark.parametrize(
        "options", [{}, {"padding": True}, {"truncation": True, "max_length": 4}]
    )
    def test_offsets_tile_each_text(self, hf, options):
        texts = [*LINES, "the<|pad|>caf\u00e9 \u2603"]
        got = hf(texts, return_offsets_mapping=True, **options)
        for text, ids, spans in zip(texts, got["input_ids"], got["offset_mapping"]):
            assert len(ids) == len(spans)
            pieces = [text[s:e] for (s, e), i in zip(spans, ids) if i != hf.pad_token_id or s != e]
            # Byte tokens share their character's span.
            joined = "".join(p for k, p in enumerate(pieces) if k == 0 or spans[k] != spans[k - 1])
            assert text.startswith(joined)
        want = hf(texts, **options)["input_ids"]
        assert got["input_ids"] == want

    def test_one_text_and_numpy(self, hf):
        one = hf("the<|endoftext|>", return_offsets_mapping=True)
        assert one["offset_mapping"][-1] == (3, 16)
        arrays = hf(LINES, return_offsets_mapping=True, padding=True, return_tensors="np")
        assert arrays["offset_mapping"].shape == (*arrays["input_ids"].shape, 2)


class TestChat:
    def test_chatml_template(self, chat):
        messages = [{"role": "user", "content": "the caf\u00e9"}]
        text = chat.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
        assert text == "<|im_start|>user\nthe caf\u00e9<|im_end|>\n<|im_start|>assistant\n"
        ids = chat.apply_chat_template(messages, add_generation_prompt=True)
        ids = ids if isinstance(ids, list) else ids["input_ids"]
        start = chat.tavrel.special_tokens["<|im_start|>"]
        assert ids == chat(text)["input_ids"] and ids.count(start) == 2

    def test_no_template_without_the_markers(self, models):
        with pytest.raises(ValueError, match="chat_template is not set"):
            TavrelTokenizer(models[1]).apply_chat_template([{"role": "user", "content": "x"}])


LOAD = """
import sys
from transformers import AutoTokenizer
tok = AutoTokenizer.from_pretrained(sys.argv[1], trust_remote_code=sys.argv[2] == "trust")
print(type(tok).__module__, tok("the caf\u00e9")["input_ids"])
"""


class TestLoading:
    @pytest.mark.slow
    def test_auto_tokenizer_without_an_import(self, tmp_path, chat):
        chat.save_pretrained(tmp_path / "saved")
        config = json.loads((tmp_path / "saved" / "tokenizer_config.json").read_text())
        assert config["model_sha256"] == chat.tavrel.sha256
        run = [sys.executable, "-c", LOAD, str(tmp_path / "saved")]
        loaded = subprocess.run(run + ["trust"], capture_output=True, text=True, timeout=300)
        assert loaded.returncode == 0, loaded.stderr
        want = chat("the caf\u00e9")["input_ids"]
        assert loaded.stdout.split(" ", 1) == ["tavrel_corpus.hf", f"{want}\n"]
        refused = subprocess.run(run + ["no"], capture_output=True, text=True, timeout=300)
        assert refused.returncode != 0
        assert "trust_remote_code=True" in refused.stderr
        assert "sentencepiece" not in refused.stderr
        again = TavrelTokenizer.from_pretrained(tmp_path / "saved")
        assert again.chat_template == chat.chat_template

    def test_a_damaged_saved_model_is_refused(self, tmp_path, hf):
        hf.save_pretrained(tmp_path / "saved")
        model = tmp_path / "saved" / "tavrel.model"
        other = _codec.add_tokens(model.read_bytes(), ["<|other|>"], False)
        model.write_bytes(other)
        with pytest.raises(ValueError, match="damaged or another model"):
            TavrelTokenizer.from_pretrained(tmp_path / "saved")
