"""The steps of the encode pipeline in one process: a piece encoded in one
call, the tasks the feed makes of the pieces, and the pipes that carry
them to the workers."""

from __future__ import annotations

import codecs
import random
import sys
from array import array
from pathlib import Path

import pytest

from tavrel_corpus import Tokenizer, _codec
from tavrel_corpus.io.cuts import Segment
from tavrel_corpus.pipeline.encoders import core_encoder
from tavrel_corpus.pipeline.feed import Feed
from tavrel_corpus.pipeline.piece_codec import Marks, PieceOutput, encode_piece
from tavrel_corpus.pipeline.plan import Piece
from tavrel_corpus.pipeline.schedule import Schedule, local_schedule
from tavrel_corpus.pipeline.workers import PIPE_BYTES, widen_pipes
from tavrel_corpus.tokenizer.encodings import ENCODINGS
from tavrel_corpus.tokenizer.model import read_model

from .helpers import (
    CHAT,
    UNKNOWN,
    WORDS,
)


def replaced_by_decoding(data: bytes) -> int:
    """The bytes that UTF-8 decoding with replacement replaces."""
    count = 0

    def handler(error: UnicodeDecodeError) -> tuple[str, int]:
        nonlocal count
        count += error.end - error.start
        return "\ufffd", error.end

    codecs.register_error("test-count-replaced", handler)
    data.decode("utf-8", "test-count-replaced")
    return count


class TestPieceCodec:
    """A piece encoded in one call against each segment on its own."""

    @staticmethod
    def segments(rng: random.Random) -> list[Segment]:
        texts = [
            b"",
            CHAT.encode(),
            " ".join(UNKNOWN).encode(),
            b"ill-formed \xff\xe2\x82",
            "\u20ac".encode()[:2],
            b"\x80 tail",
            "e\u0301 \U0001f44b\U0001f3fd".encode(),
        ]
        segments = []
        for _ in range(600):
            parts = [
                rng.choice(texts) + " ".join(rng.choices(WORDS, k=rng.randint(0, 3))).encode()
                for _ in range(rng.choice([1, 1, 1, 2, 3]))
            ]
            segments += [Segment(part, k == 0, k == len(parts) - 1) for k, part in enumerate(parts)]
        # A piece may begin inside a document and end inside another.
        return [Segment(b"\x82 rest", False, True), *segments, Segment(b"head\xe2", True, False)]

    @staticmethod
    def each_on_its_own(tok: Tokenizer, marks: Marks, segments: list[Segment]) -> PieceOutput:
        """What Tokenizer.encode gives each segment, its kept markers
        allowed, the others read as text."""
        ids: list[int] = []
        ends = []
        kept = {m for m, _ in marks.markers}
        for data, first, last in segments:
            ids += [marks.bos] if first and marks.bos is not None else []
            text = data.decode("utf-8", "replace")
            ids += tok.encode(text, allowed_special=kept, disallowed_special=())
            ids += [marks.eos] if last and marks.eos is not None else []
            ends += [len(ids)] if last else []
        plain = [m.encode() for m in _codec.chat_markers if m not in kept]
        return PieceOutput(
            array("H", ids).tobytes(),
            ends,
            sum(replaced_by_decoding(s.data) for s in segments),
            sum(ids.count(u) for u in marks.unknown),
            markers_replaced=sum(s.data.count(m) for s in segments for m in plain),
        )

    @pytest.mark.parametrize("encoding", sorted(ENCODINGS))
    @pytest.mark.parametrize("edges", [False, True], ids=["plain", "bos-eos"])
    @pytest.mark.parametrize(
        "kept", [(), ("<|im_end|>",), _codec.chat_markers], ids=["no-markers", "end", "both"]
    )
    def test_one_call_gives_what_each_segment_gives(self, special, encoding, edges, kept):
        facts = read_model(special)
        ids_of = dict(facts.special_tokens)
        marks = Marks(
            ids_of["<|bos|>"] if edges else None,
            ids_of["<|endoftext|>"] if edges else None,
            tuple((m, ids_of[m]) for m in kept),
            unknown=facts.unknown_ids,
        )
        encoder = core_encoder(encoding, facts.data)
        segments = self.segments(random.Random(11))
        output = encode_piece(encoder, marks, segments)
        tok = Tokenizer(facts.data, encoding=encoding)
        assert output == self.each_on_its_own(tok, marks, segments)
        assert output.replaced > 0 and output.unknown > 0
        assert (output.markers_replaced > 0) == (len(kept) < 2)
        assert encode_piece(encoder, marks, []) == PieceOutput(b"", [], 0, 0)


@pytest.mark.parametrize(
    "reads_files, sizes, sent, tasks",
    [
        # Pieces that send their bytes: at most two pieces' worth a task.
        (True, [900] * 5, [900] * 5, [2, 2, 1]),
        # Pieces of small files send their paths only: sixteen a task.
        (True, [1000] * 20, [0] * 20, [16, 4]),
        (True, [1000] * 4, [0, 1000, 1000, 1000], [3, 1]),
        # Workers that take files as bytes count every byte.
        (False, [1000] * 20, [0] * 20, [2] * 10),
    ],
)
def test_a_task_sends_at_most_two_pieces_of_bytes(reads_files, sizes, sent, tasks):
    """What a local worker holds of its input at a time is bounded by two
    pieces, whatever the inputs."""

    class Workers:
        schedule = Schedule(window=1, task_bytes=2000, task_pieces=16, reads_files=reads_files)

    pieces = [Piece(k, size=z, sent=s) for k, (z, s) in enumerate(zip(sizes, sent))]
    runs = list(Feed(Workers(), pieces).jobs)
    assert [len(run) for run in runs] == tasks
    assert [p.index for run in runs for p in run] == list(range(len(pieces)))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="pipe sizes are Linux's")
def test_pipes_to_the_workers_hold_a_whole_task():
    """A task or result larger than a pipe crosses it in turns, each
    waiting for the other side to be scheduled: the worker idles."""
    import fcntl
    from concurrent.futures import ProcessPoolExecutor
    from multiprocessing import get_context

    if int(Path("/proc/sys/fs/pipe-max-size").read_text()) < PIPE_BYTES:
        pytest.skip("the system caps pipes below PIPE_BYTES")
    pool = ProcessPoolExecutor(1, mp_context=get_context("spawn"))
    try:
        widen_pipes(pool)
        for queue in (pool._call_queue, pool._result_queue):
            size = fcntl.fcntl(queue._writer.fileno(), fcntl.F_GETPIPE_SZ)
            assert size >= PIPE_BYTES > local_schedule(1, 1 << 18).task_bytes
    finally:
        pool.shutdown()
