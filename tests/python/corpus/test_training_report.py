"""The training report's reader against the lines the core prints."""

from __future__ import annotations

import pytest

from tavrel_corpus import _codec
from tavrel_corpus.training.train import CHUNK_BYTES, LogReader


def line(kind: str, *numbers: int) -> str:
    return _codec.training_line(kind, *numbers)


def test_reader_counts_the_lines_of_each_chunk(tmp_path):
    converted = _codec.training_lines["chunk converted"]
    saved = _codec.training_lines["saved"]
    log = "".join(
        [
            "Just Started\n",
            converted,
            line("merge row", 300, 101, 32, 5123, 0),
            line("merge row", 301, 300, 7, 40, 1),
            saved,
            converted,
            line("hit", 101, 32),
            line("hit", 300, 7),
            line("miss", 1),
            line("known merge", 300),
            line("merge row", 305, 12, 13, 11, 2),
            saved,
        ]
    )
    path = tmp_path / "train.log"
    path.write_text(log)
    reader = LogReader(path, CHUNK_BYTES + 10)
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


@pytest.mark.parametrize(
    "kind, numbers",
    [
        ("merge row", (1, 2)),
        ("hit", (1,)),
        ("nothing", ()),
    ],
)
def test_unknown_kinds_and_counts_are_refused(kind, numbers):
    with pytest.raises(ValueError, match="unknown kind"):
        _codec.training_line(kind, *numbers)
