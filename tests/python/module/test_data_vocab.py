"""Data.vocab: the ids of lookup, in its own order."""

from __future__ import annotations

import pytest
from conftest import model_bytes

import tavrel


class TestVocab:
    def test_empty_model(self, empty):
        assert empty.vocab() == []

    @pytest.mark.parametrize(
        "ids",
        [[0], [0, 1, 2, 3], [3, 700, 65535], list(range(0, 65536, 97))],
        ids=["one", "contiguous", "gaps", "many"],
    )
    def test_holds_exactly_the_lookup_ids(self, load, ids):
        d = load(lookup=[(i, b"t") for i in ids])
        result = d.vocab()
        assert sorted(result) == ids
        assert len(result) == len(set(result))

    def test_full_id_space(self, write_model):
        data = model_bytes(lookup=[(i, b"") for i in range(65536)])
        d = tavrel.load_from_file(write_model(data))
        assert sorted(d.vocab()) == list(range(65536))

    def test_ids_only_in_merges_or_texts_are_left_out(self, load):
        d = load(lookup=[(1, b"a")], merges=[(1, 1, 2), (5, 6, 7)], texts=[(b"oov", 0), (b"q", 9)])
        assert d.vocab() == [1]

    def test_duplicates_in_the_file_count_once(self, load):
        d = load(lookup=[(4, b"a"), (4, b"b"), (5, b"c")])
        assert sorted(d.vocab()) == [4, 5]

    def test_repeated_calls_agree_and_return_new_lists(self, load):
        d = load(lookup=[(i, b"x") for i in range(0, 3000, 7)])
        first = d.vocab()
        first.append(-1)
        second = d.vocab()
        assert second is not first
        assert second == first[:-1]  # same ids, same order
