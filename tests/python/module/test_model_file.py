"""load_from_file as Python sees it: model files written byte by byte."""

from __future__ import annotations

import os
import struct

import pytest
from conftest import EMPTY_MODEL, EXAMPLE, is_internal_failure, model_bytes

import tavrel

END_OF_DATA = "Should work: model file decoding error: unexpected end of data"


def load_failure(path: str) -> str:
    """The message of the internal failure that loading `path` ends with."""
    with pytest.raises(BaseException) as caught:
        tavrel.load_from_file(path)
    assert is_internal_failure(caught.value), repr(caught.value)
    return str(caught.value)


class TestModelFile:
    def test_empty_model(self, write_model):
        assert EMPTY_MODEL == bytes(24)
        d = tavrel.load_from_file(write_model(EMPTY_MODEL))
        assert d.vocab() == []
        assert d.decode([0, 1, 65535]) == ""

    def test_worked_example(self, write_model):
        data = model_bytes(**EXAMPLE)
        assert len(data) == 87
        d = tavrel.load_from_file(write_model(data))
        assert sorted(d.vocab()) == [0, 1, 2]
        assert d.decode([2, 1, 0]) == "aaa"
        assert d.encode("a") == [1]

    @pytest.mark.parametrize("size", range(24))
    def test_shorter_than_the_empty_model(self, write_model, size):
        assert load_failure(write_model(bytes(size))) == END_OF_DATA

    def test_every_truncation_of_the_example(self, write_model):
        data = model_bytes(**EXAMPLE)
        for size in range(len(data)):
            message = load_failure(write_model(data[:size]))
            assert message.startswith(END_OF_DATA), (size, message)

    @pytest.mark.parametrize("tail", [b"\x00", b"junk", bytes(24), model_bytes(**EXAMPLE)])
    def test_trailing_bytes_are_ignored(self, write_model, tail):
        d = tavrel.load_from_file(write_model(model_bytes(**EXAMPLE) + tail))
        assert sorted(d.vocab()) == [0, 1, 2]
        assert d.decode([2]) == "aa"

    def test_counts_promising_more_entries(self, write_model):
        four = model_bytes(lookup=[(i, b"x") for i in range(4)])
        five = struct.pack("<Q", 5) + four[8 : four.index(struct.pack("<Q", 0), 8)]
        assert load_failure(write_model(five)) == END_OF_DATA

    @pytest.mark.parametrize(
        "data",
        [
            struct.pack("<Q", 2**64 - 1),
            struct.pack("<Q", 2**63) + struct.pack("<HQ", 1, 2**62),
            struct.pack("<QQ", 0, 2**64 - 1),
            struct.pack("<QQQ", 0, 0, 2**64 - 1),
        ],
        ids=["lookup-count", "lookup-length", "merges-count", "unicode-count"],
    )
    def test_huge_counts_cost_a_short_read(self, write_model, data):
        assert load_failure(write_model(data)) == END_OF_DATA

    def test_lengths_beyond_the_end(self, write_model):
        lookup = struct.pack("<Q", 1) + struct.pack("<HQ", 1, 5) + b"abc"
        assert load_failure(write_model(lookup)) == END_OF_DATA
        text = struct.pack("<QQQ", 0, 0, 1) + struct.pack("<Q", 5) + b"abc"
        message = load_failure(write_model(text))
        # The error of a text that runs past the end carries an (empty) text.
        assert message.startswith(END_OF_DATA) and message != END_OF_DATA

    def test_empty_entries(self, write_model):
        d = tavrel.load_from_file(write_model(model_bytes(lookup=[(3, b"")], texts=[(b"", 3)])))
        assert d.vocab() == [3]
        assert d.decode([3, 3]) == ""

    def test_token_bytes_are_not_checked(self, write_model):
        d = tavrel.load_from_file(write_model(model_bytes(lookup=[(1, b"\xff")])))
        assert d.decode([1]) == "\ufffd"

    @pytest.mark.parametrize(
        "text, valid_up_to, error_length",
        [
            (b"a\xff", 1, "1"),
            (b"a\xe2\x82", 1, "absent"),
            (b"\xc0\x80", 0, "1"),
            (b"ab\xed\xa0\x80", 2, "1"),
            (b"\xe2\x82\xac\xe2\x28", 3, "1"),
            (b"\xf0\x9f\x98", 0, "absent"),
        ],
    )
    def test_invalid_utf8_text(self, write_model, text, valid_up_to, error_length):
        message = load_failure(write_model(model_bytes(texts=[(text, 1)])))
        assert message.startswith("Should work: model file decoding error: invalid UTF-8")
        assert f"valid up to {valid_up_to}," in message
        assert message.endswith(f"error length {error_length})")

    def test_duplicate_keys_take_the_later_value(self, write_model):
        d = tavrel.load_from_file(
            write_model(
                model_bytes(
                    lookup=[(1, b"a"), (2, b"b"), (1, b"c"), (5, b"x"), (6, b"y")],
                    merges=[(1, 1, 5), (1, 1, 6)],
                    texts=[(b"a", 2), (b"a", 1), (b"oov", 0)],
                )
            )
        )
        assert sorted(d.vocab()) == [1, 2, 5, 6]
        assert d.decode([1]) == "c"
        assert d.encode("a") == [1]
        assert d.encode("aa") == [6]

    def test_ids_need_not_be_contiguous(self, write_model):
        ids = [3, 700, 65535]
        d = tavrel.load_from_file(
            write_model(
                model_bytes(lookup=[(i, b"t") for i in ids], merges=[(3, 3, 9)], texts=[(b"t", 11)])
            )
        )
        assert sorted(d.vocab()) == ids

    def test_missing_file(self, tmp_path):
        path = tmp_path / "missing"
        message = load_failure(str(path))
        assert message.startswith("Should work: os error 2 (not found): ")
        assert not path.exists()

    def test_directory(self, tmp_path):
        assert load_failure(str(tmp_path)).startswith("Should work: os error 21 ")

    def test_relative_path_is_taken_from_the_working_directory(self, tmp_path, monkeypatch):
        (tmp_path / "rel").write_bytes(model_bytes(lookup=[(7, b"z")]))
        monkeypatch.chdir(tmp_path)
        assert tavrel.load_from_file("rel").vocab() == [7]

    def test_nothing_is_kept_open(self, write_model):
        path = write_model(model_bytes(lookup=[(1, b"a")]))
        fds = len(os.listdir("/proc/self/fd"))
        d = tavrel.load_from_file(path)
        assert len(os.listdir("/proc/self/fd")) == fds
        os.remove(path)
        assert d.decode([1]) == "a"

    def test_each_load_is_a_new_instance(self, write_model):
        path = write_model(model_bytes(**EXAMPLE))
        a, b = tavrel.load_from_file(path), tavrel.load_from_file(path)
        assert a is not b
        assert sorted(a.vocab()) == sorted(b.vocab())
