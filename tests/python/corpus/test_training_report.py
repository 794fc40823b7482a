"""The training report's reader against the steps the core gives as data,
and those steps against the lines training prints."""

from __future__ import annotations

import json
import re

import pytest

from tavrel_corpus import _codec
from tavrel_corpus.training.train import CHUNK_BYTES, ProgressReader


def test_reader_counts_the_steps_of_each_chunk(tmp_path):
    steps = [
        ("converted", []),
        ("merge", [300, 101, 32, 5123, 0]),
        ("merge", [301, 300, 7, 40, 1]),
        ("saved", [302]),
        ("hit", [101, 32]),
        ("hit", [300, 7]),
        ("miss", [1]),
        ("converted", []),
        ("known", [300]),
        ("merge", [305, 12, 13, 11, 2]),
        ("saved", [306]),
    ]
    path = tmp_path / "progress"
    text = "".join(json.dumps(step) + "\n" for step in steps)
    # Written in two parts, the first ending inside a record: the reader
    # takes a record only once its line is whole.
    cut = text.index("hit") + 2
    path.write_text(text[:cut])
    reader = ProgressReader(path, CHUNK_BYTES + 10)
    reader.read()
    assert len(reader.chunks) == 1
    with path.open("a") as f:
        f.write(text[cut:])
    reader.read()
    first, second = reader.chunks
    assert (first.size, first.learned, first.windows, first.first_id, first.last_id) == (
        CHUNK_BYTES,
        2,
        5163,
        300,
        301,
    )
    assert (first.hits, first.misses, first.known) == (0, 0, 0)
    assert (second.size, second.hits, second.misses, second.known, second.learned) == (
        10,
        2,
        1,
        1,
        1,
    )
    assert (second.first_id, second.windows) == (305, 11)
    assert not reader.full


ROW = re.compile(rb"Token (\d+) \| Merge \((\d+), (\d+)\) \| (\d+) Times \| Loop (\d+)")


def test_training_gives_each_printed_step_as_data(tmp_path, monkeypatch, capfd):
    """_codec.train prints Data.train's lines and gives the same steps: each
    merge row's numbers, and the saved model's token count."""
    text = "the cat sat on the mat; the rat ate the hat. " * 40
    (tmp_path / "input.txt").write_text(text)
    monkeypatch.chdir(tmp_path)
    steps: list[tuple[str, tuple[int, ...]]] = []
    _codec.train(bytes(24), "input.txt", lambda kind, numbers: steps.append((kind, numbers)))
    printed = capfd.readouterr().out.encode()
    rows = [tuple(map(int, m.groups())) for m in ROW.finditer(printed)]
    assert rows and [n for k, n in steps if k == "merge"] == rows
    assert [k for k, _ in steps].count("converted") == printed.count(b"Finish converting")
    model = (tmp_path / "tokenizer").read_bytes()
    assert steps[-1] == ("saved", (_codec.model_tokens(model),))
    assert _codec.model_tokens(model) == _codec.Encoder(model).vocab_size


def test_what_the_callable_raises_ends_the_training(tmp_path, monkeypatch):
    (tmp_path / "input.txt").write_text("abababababababababababab")
    monkeypatch.chdir(tmp_path)

    def refuse(kind: str, numbers: tuple[int, ...]) -> None:
        raise KeyError(kind)

    with pytest.raises(KeyError, match="converted"):
        _codec.train(bytes(24), "input.txt", refuse)


def test_a_full_id_space_is_its_own_error(tmp_path, monkeypatch):
    # More distinct characters than there are ids, in one chunk.
    letters = [chr(c) for c in range(0x4E00, 0x9FFF)] + [chr(c) for c in range(0x20000, 0x2C000)]
    (tmp_path / "cjk.txt").write_text("".join(letters[:70_000]), encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(_codec.IdSpaceFull, match="token id space is full"):
        _codec.train(bytes(24), "cjk.txt", lambda kind, numbers: None)
    assert issubclass(_codec.IdSpaceFull, ValueError)


@pytest.mark.parametrize("head, tokens", [(bytes(24), 0), ((300).to_bytes(8, "little"), 300)])
def test_model_tokens_reads_the_header(head, tokens):
    assert _codec.model_tokens(head) == tokens
    assert _codec.model_tokens(head[: _codec.TOKEN_COUNT_BYTES - 1]) is None
