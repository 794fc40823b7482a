"""encode: base ids, the three diagnostic lines, the merge loop, round trips."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest
import train_oracle as oracle
from conftest import CORPUS_DIR, model_bytes

import tavrel


def model_file(
    path: Path,
    texts: dict[str, int],
    merges: dict[tuple[int, int], int],
    lookup: dict[int, bytes] | None = None,
) -> tavrel.Data:
    if lookup is None:
        lookup = {i: t.encode() for t, i in texts.items() if t != "oov"}
    path.write_bytes(
        model_bytes(
            lookup=lookup.items(),
            merges=[(a, b, m) for (a, b), m in merges.items()],
            texts=[(t.encode(), i) for t, i in texts.items()],
        )
    )
    return tavrel.load_from_file(str(path))


ABCD = {"oov": 0, "a": 1, "b": 2, "c": 3, "d": 4}


class TestWorkedExamples:
    @pytest.mark.parametrize(
        "texts, merges, text, ids, lines",
        [
            (
                {"oov": 0, "a": 1, "b": 2, "c": 3},
                {(1, 2): 4, (4, 3): 5},
                "abcab",
                [5, 4],
                [
                    "bytes are => [1, 2, 3, 1, 2]",
                    "Counter are {(1, 2): 2, (2, 3): 1, (3, 1): 1}",
                    "Max are (1, 2)",
                ],
            ),
            (
                ABCD,
                {(1, 2): 5},
                "abcdcd",
                [1, 2, 3, 4, 3, 4],
                [
                    "bytes are => [1, 2, 3, 4, 3, 4]",
                    "Counter are {(1, 2): 1, (2, 3): 1, (3, 4): 2, (4, 3): 1}",
                    "Max are (3, 4)",
                ],
            ),
            (
                ABCD,
                {(1, 2): 5, (3, 4): 6},
                "abcd",
                [5, 3, 4],
                [
                    "bytes are => [1, 2, 3, 4]",
                    "Counter are {(1, 2): 1, (2, 3): 1, (3, 4): 1}",
                    "Max are (1, 2)",
                ],
            ),
            (
                {"oov": 0, "a": 1},
                {(1, 1): 7},
                "aaa",
                [7, 1],
                ["bytes are => [1, 1, 1]", "Counter are {(1, 1): 2}", "Max are (1, 1)"],
            ),
            (
                {"oov": 0, "a": 1, "b": 2},
                {(1, 2): 5},
                "ab",
                [5],
                ["bytes are => [1, 2]", "Counter are {(1, 2): 1}", "Max are (1, 2)"],
            ),
            (
                ABCD,
                {},
                "dcba",
                [4, 3, 2, 1],
                [
                    "bytes are => [4, 3, 2, 1]",
                    "Counter are {(4, 3): 1, (3, 2): 1, (2, 1): 1}",
                    "Max are (4, 3)",
                ],
            ),
        ],
        ids=["abcab", "abcdcd", "abcd", "aaa", "ab", "no-merges"],
    )
    def test_ids_and_lines(self, tmp_path, capfd, texts, merges, text, ids, lines):
        d = model_file(tmp_path / "m", texts, merges)
        capfd.readouterr()
        assert d.encode(text) == ids
        assert capfd.readouterr().out == "".join(line + "\n" for line in lines)


class TestEdgeCases:
    @pytest.mark.parametrize(
        "text, expected",
        [
            ("", []),
            ("a", [1]),
            ("e\u0301\u0302", [0]),
            ("\U0001f468\u200d\U0001f469\u200d\U0001f467", [0]),
            ("\r\n", [0]),
            ("z", [0]),
        ],
    )
    def test_fewer_than_two_clusters_print_nothing(self, tmp_path, capfd, text, expected):
        d = model_file(tmp_path / "m", ABCD, {(1, 2): 5})
        capfd.readouterr()
        assert d.encode(text) == expected
        assert capfd.readouterr().out == ""

    def test_unknown_clusters_take_oov(self, tmp_path, capfd):
        d = model_file(tmp_path / "m", {"oov": 9, "a": 1}, {})
        assert d.encode("a\u00e9a") == [1, 9, 1]

    def test_without_oov(self, tmp_path, capfd):
        d = model_file(tmp_path / "m", {"a": 1, "b": 2}, {(1, 2): 3})
        assert d.encode("abab") == [3, 3]
        with pytest.raises(BaseException) as info:
            d.encode("abz")
        assert type(info.value).__name__ == "InternalFailureException"
        assert "required value was absent" in str(info.value)
        empty = tavrel.load_from_file(str(_write(tmp_path / "e", bytes(24))))
        assert empty.encode("") == []
        with pytest.raises(BaseException, match="required value was absent"):
            empty.encode("x")
        assert capfd.readouterr().out.count("bytes are") == 1

    def test_markers_are_plain_text(self, tmp_path, capfd):
        texts = {"oov": 0, "^": 1, **{c: i + 2 for i, c in enumerate("<|im_start>")}}
        d = model_file(tmp_path / "m", texts, {})
        ids = d.encode("<|im_start|>")
        assert len(ids) == len("<|im_start|>") and 1 not in ids

    def test_lines_bypass_sys_stdout(self, tmp_path, capfd, monkeypatch):
        import io

        d = model_file(tmp_path / "m", ABCD, {})
        fake = io.StringIO()
        monkeypatch.setattr(sys, "stdout", fake)
        d.encode("ab")
        assert fake.getvalue() == ""
        assert "bytes are => [1, 2]" in capfd.readouterr().out


def _write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A model trained on real text (or on generated text without the corpus)."""
    import os
    import random

    work = tmp_path_factory.mktemp("trained")
    source = CORPUS_DIR / "chat.txt"
    if source.exists():
        text = source.read_bytes()[:400_000]
    else:
        rng = random.Random(3)
        words = [
            "token",
            "merge",
            "pair",
            "caf\u00e9",
            "\u043c\u0438\u0440",
            "\U0001f44b\U0001f3fd",
        ]
        text = " ".join(rng.choice(words) for _ in range(60_000)).encode()
    (work / "in.txt").write_bytes(text)
    _write(work / "empty", bytes(24))
    old = os.getcwd()
    os.chdir(work)
    try:
        d = tavrel.load_from_file("empty")
        d.train("in.txt", False, "train.log")
    finally:
        os.chdir(old)
    return tavrel.load_from_file(str(work / "tokenizer")), text.decode("utf-8", "replace")


class TestRoundTrip:
    @pytest.mark.parametrize("name", ["english.txt", "multilingual.txt", "emoji.txt", "chat.txt"])
    def test_decode_of_encode(self, trained, capfd, name):
        trained, _ = trained
        path = CORPUS_DIR / name
        if not path.exists():
            pytest.skip("corpus not present")
        text = path.read_bytes()[-50_000:].decode("utf-8", "replace")
        ids = trained.encode(text)
        capfd.readouterr()
        back = trained.decode(ids)
        if 0 not in ids:
            assert back == text
        else:
            # Clusters that took the "oov" id are missing, nothing else.
            assert len(back) < len(text)
            known = trained.decode(trained.encode(back))
            assert known == back

    def test_lines_of_a_long_text(self, trained, capfd):
        """The lines of a text long enough for the fast paths, against a
        recount of the printed base ids; and the same ids when standard output
        is the null device, where no line is built."""
        import os

        trained, text = trained
        sample = text[:100_000]
        capfd.readouterr()
        ids = trained.encode(sample)
        lines = capfd.readouterr().out.split("\n")
        assert len(lines) == 4 and lines[3] == ""
        assert lines[0].startswith("bytes are => [") and lines[0].endswith("]")
        base = [int(i) for i in lines[0][len("bytes are => [") : -1].split(", ")]
        assert trained.decode(base) == sample
        counts = oracle.count_pairs(base)
        assert max(counts.values()) >= 10
        assert (
            lines[1]
            == "Counter are {" + ", ".join(f"({a}, {b}): {n}" for (a, b), n in counts.items()) + "}"
        )
        (a, b), _ = oracle.most_frequent(counts)
        assert lines[2] == f"Max are ({a}, {b})"

        saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, 1)
            quiet = trained.encode(sample)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(null)
        assert quiet == ids
        assert capfd.readouterr().out == ""

    def test_training_text_round_trips_exactly(self, trained, capfd):
        trained, text = trained
        sample = text[1000:60_000]
        ids = trained.encode(sample)
        assert 0 not in ids and len(ids) < len(sample)
        assert trained.decode(ids) == sample
