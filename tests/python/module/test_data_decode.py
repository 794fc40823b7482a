"""Data.decode: ids to text through lookup, ill-formed UTF-8 replaced."""

from __future__ import annotations

import tempfile
from pathlib import Path

import pytest
from conftest import model_bytes
from hypothesis import given, settings
from hypothesis import strategies as st

import tavrel

# Ill-formed byte strings: each decodes as Python's "replace" handler does.
ILL_FORMED = [
    b"\x80",
    b"\xbf\x80",
    b"\xc0\x80",
    b"\xc1\xbf",
    b"\xe0\x80\x80",
    b"\xe0\x9f\xbf",
    b"\xed\xa0\x80",
    b"\xed\xbf\xbf",
    b"\xf0\x80\x80\x80",
    b"\xf4\x90\x80\x80",
    b"\xf5\x80",
    b"\xff",
    b"\xe2\x82",
    b"\xf0\x9f\x98",
    b"\xe2\x28\xa1",
    b"a\xe2\x82b",
    b"\xf0\x9f\x98\x80\xf0\x9f",
    b"\xc3",
    b"\xc3\x28",
]


def load_tokens(tokens: dict[int, bytes]) -> tavrel.Data:
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "model"
        path.write_bytes(model_bytes(lookup=tokens.items()))
        return tavrel.load_from_file(str(path))


class TestDecode:
    @pytest.mark.parametrize(
        "ids, text",
        [
            ([4, 2, 0, 50, 1], "abba"),  # 0 adds nothing, 50 is skipped
            ([9, 1], "\ufffda"),  # E2 is not continued by a
            ([1, 1, 2], "aab"),
            ([], ""),
            ([50, 51, 65535], ""),
            ([True, False, 2], "ab"),
            ([9, 9, 9], "\ufffd\ufffd\ufffd"),
        ],
    )
    def test_sample(self, sample, ids, text):
        assert sample.decode(ids) == text

    def test_empty_model_decodes_every_id_to_nothing(self, empty):
        assert empty.decode(range(65536)) == ""

    @pytest.mark.parametrize(
        "ids, text",
        [
            ([1, 2], "€"),
            ([1, 0, 2], "€"),  # an empty token does not split it
            ([2, 1], "\ufffd\ufffd"),
            ([1, 3, 2], "\ufffdx\ufffd"),
            ([1, 2, 1, 2], "€€"),
        ],
    )
    def test_characters_split_across_tokens(self, ids, text):
        d = load_tokens({0: b"", 1: b"\xe2\x82", 2: b"\xac", 3: b"x"})
        assert d.decode(ids) == text

    def test_nul_and_astral_characters(self):
        d = load_tokens({1: b"\x00", 2: "😀".encode(), 3: "ﷺ".encode()})
        assert d.decode([1, 2, 1, 3]) == "\x00😀\x00ﷺ"

    @pytest.mark.parametrize("data", ILL_FORMED, ids=[d.hex() for d in ILL_FORMED])
    def test_maximal_subparts_are_replaced(self, data):
        assert load_tokens({1: data}).decode([1]) == data.decode("utf-8", "replace")

    @settings(max_examples=150, deadline=None, database=None)
    @given(
        tokens=st.dictionaries(st.integers(0, 65535), st.binary(max_size=6), max_size=8),
        picks=st.lists(st.integers(0, 20), max_size=30),
    )
    def test_matches_the_joined_bytes(self, tokens, picks):
        ids = list(tokens)
        chosen = [ids[p % len(ids)] if ids and p < 15 else 1000 + p for p in picks]
        d = load_tokens(tokens)
        joined = b"".join(tokens.get(i, b"") for i in chosen)
        assert d.decode(chosen) == joined.decode("utf-8", "replace")

    def test_encoded_text_comes_back_without_oov_clusters(self, sample, capfd):
        ids = sample.encode("abzab")
        assert ids == [1, 2, 0, 1, 2]
        assert sample.decode(ids) == "abab"

    def test_model_is_only_read(self, sample):
        before = sorted(sample.vocab())
        sample.decode([4, 2, 0, 50, 1, 65535])
        assert sorted(sample.vocab()) == before
