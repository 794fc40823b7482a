"""End-to-end training: exact standard output, logs and model files.

Each run happens in a child process inside a temporary directory, so that the
lines written straight to file descriptor 1 are captured exactly.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest
import train_oracle as oracle
from conftest import EMPTY_MODEL, model_bytes

CHUNK = oracle.CHUNK_SIZE

RUNNER = textwrap.dedent(
    """
    import sys, tavrel
    model, calls = sys.argv[1], sys.argv[2:]
    d = tavrel.load_from_file(model)
    for i in range(0, len(calls), 3):
        try:
            d.train(calls[i], calls[i + 1] == "1", calls[i + 2])
        except BaseException as e:
            print(type(e).__name__ + ": " + str(e), file=sys.stderr)
            sys.exit(3)
    print(sorted(d.vocab()) == list(range(len(d.vocab()))), file=sys.stderr)
    """
)


@dataclass
class Run:
    dir: Path
    returncode: int
    stdout: bytes
    stderr: str

    def file(self, name: str) -> bytes:
        return (self.dir / name).read_bytes()

    def model(self):
        return oracle.parse_model(self.file("tokenizer"))

    @property
    def error(self) -> str:
        lines = [l for l in self.stderr.splitlines() if ": " in l]
        return lines[-1] if lines else ""


@pytest.fixture
def trainer(tmp_path):
    """Writes inputs into a fresh directory and runs train calls there."""

    def run(*calls, model: bytes = EMPTY_MODEL, files: dict[str, bytes] | None = None) -> Run:
        for name, data in (files or {}).items():
            (tmp_path / name).write_bytes(data)
        (tmp_path / "start.model").write_bytes(model)
        args = [sys.executable, "-c", RUNNER, "start.model"]
        for train_file, print_logs, logs_file in calls:
            args += [train_file, "1" if print_logs else "0", logs_file]
        proc = subprocess.run(args, cwd=tmp_path, capture_output=True, timeout=600)
        return Run(tmp_path, proc.returncode, proc.stdout, proc.stderr.decode())

    return run


def expected(texts: list[bytes], print_logs: bool = False):
    model = oracle.Model()
    outs, logs = [], []
    for data in texts:
        out, log = model.train(data, print_logs)
        outs.append(out)
        logs.append(log)
    return model, outs, logs


def model_as_dicts(model: oracle.Model):
    return model.lookup, model.merges, model.unicode_lookup


class TestSmallTexts:
    def test_eleven_a(self, trainer):
        run = trainer(("in.txt", False, "train.log"), files={"in.txt": b"a" * 11})
        assert run.returncode == 0, run.stderr
        assert run.stdout == (
            b"Just Started\n"
            b"Finish converting new read chunk to tokens\n"
            b"Token 2 | Merge (1, 1) | 10 Times | Loop 0\n" + oracle.BANNER.encode()
        )
        assert run.file("train.log") == oracle.SEPARATOR.encode()
        assert run.model() == ({0: b"", 1: b"a", 2: b"aa"}, {(1, 1): 2}, {"oov": 0, "a": 1})
        assert not (run.dir / "log.txt").exists()

    def test_ten_a_learns_nothing(self, trainer):
        run = trainer(("in.txt", False, "train.log"), files={"in.txt": b"a" * 10})
        assert run.stdout == (
            b"Just Started\nFinish converting new read chunk to tokens\n" + oracle.BANNER.encode()
        )
        assert run.model() == ({0: b"", 1: b"a"}, {}, {"oov": 0, "a": 1})

    def test_tie_goes_to_first_occurrence(self, trainer):
        run = trainer(("in.txt", False, "l"), files={"in.txt": b"ab" * 10 + b"cd" * 10})
        assert (
            b"Token 5 | Merge (1, 2) | 10 Times | Loop 0\n"
            b"Token 6 | Merge (3, 4) | 10 Times | Loop 1\n" in run.stdout
        )

    @pytest.mark.parametrize(
        "text",
        [
            b"the cat sat on the mat; the cat ate the rat. " * 40,
            b"<|im_start|>user\nhi there<|im_end|>\n<|im_start|>assistant\nhello<|im_end|>\n" * 30,
            b"line one\r\nline two\r\n" * 25 + b"\xff\xfe odd \xc3 bytes " * 12,
            "caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u00fcber ".encode() * 30,
        ],
        ids=["english", "markers", "crlf-and-invalid", "latin"],
    )
    @pytest.mark.parametrize("print_logs", [False, True])
    def test_matches_the_literal_algorithm(self, trainer, text, print_logs):
        model, outs, logs = expected([text], print_logs)
        run = trainer(("in.txt", print_logs, "train.log"), files={"in.txt": text})
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode() == outs[0]
        assert run.model() == model_as_dicts(model)
        if print_logs:
            assert run.file("train.log") == b"Started \n "
            assert run.file("log.txt").decode() == logs[0]
        else:
            assert run.file("train.log").decode() == oracle.SEPARATOR
            assert not (run.dir / "log.txt").exists()

    def test_log_txt_appends_and_can_be_the_logs_file(self, trainer, tmp_path):
        text = b"ab" * 10
        (tmp_path / "log.txt").write_bytes(b"old content\n")
        run = trainer(("in.txt", True, "other.log"), files={"in.txt": text})
        row = b"Token 3 | Merge (1, 2) | 10 Times | Loop 0\n"
        assert run.file("log.txt") == b"old content\n" + row + oracle.SEPARATOR.encode()
        assert run.file("other.log") == b"Started \n "
        run = trainer(("in.txt", True, "log.txt"), files={"in.txt": text})
        assert run.file("log.txt") == b"Started \n " + row + oracle.SEPARATOR.encode()

    def test_known_merge_prints_no_news(self, trainer):
        text = b"ab" * 10
        run = trainer(("in.txt", True, "a.log"), ("in.txt", True, "b.log"), files={"in.txt": text})
        assert run.returncode == 0, run.stderr
        second_call = run.stdout.split(b"Just Started\n")[2]
        assert second_call.startswith(
            b"Finish converting new read chunk to tokens\nNo News Loop count is 3\n"
        )
        # No row is logged for a known merge: log.txt has one row in all.
        assert run.file("log.txt").count(b"Token ") == 1

    def test_pass_limit(self, trainer):
        import random

        rng = random.Random(5)
        alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789"
        text = bytes(rng.choice(alphabet) for _ in range(400_000))
        run = trainer(("in.txt", False, "l"), files={"in.txt": text})
        rows = [l for l in run.stdout.splitlines() if l.startswith(b"Token ")]
        assert len(rows) == 700
        assert rows[-1].endswith(b"| Loop 699")


class TestEdgeCases:
    def test_empty_file(self, trainer):
        run = trainer(("in.txt", False, "train.log"), files={"in.txt": b""})
        assert run.returncode == 0
        assert run.stdout == b"Just Started\n"
        assert run.file("train.log") == b""
        assert not (run.dir / "tokenizer").exists()

    def test_missing_training_file(self, trainer, tmp_path):
        (tmp_path / "train.log").write_bytes(b"previous")
        run = trainer(("nope.txt", False, "train.log"))
        assert run.returncode == 3
        assert run.error.startswith("InternalFailureException: Train File Not Existed: os error 2")
        assert run.stdout == b""
        assert run.file("train.log") == b""

    def test_training_file_is_a_directory(self, trainer, tmp_path):
        (tmp_path / "adir").mkdir()
        run = trainer(("adir", False, "train.log"))
        assert run.error.startswith("InternalFailureException: Train File Not Existed: ")

    def test_log_in_missing_directory(self, trainer):
        run = trainer(("in.txt", False, "no/such/dir.log"), files={"in.txt": b"abc"})
        assert run.error.startswith("InternalFailureException: To Work: os error 2")
        assert run.stdout == b""

    def test_single_cluster_trains_and_saves(self, trainer):
        run = trainer(("in.txt", False, "l"), files={"in.txt": "e\u0301".encode()})
        assert run.returncode == 0, run.stderr
        assert run.stdout == (
            b"Just Started\nFinish converting new read chunk to tokens\n" + oracle.BANNER.encode()
        )
        assert run.model()[2] == {"oov": 0, "e\u0301": 1}

    @pytest.mark.parametrize(
        "data, clusters",
        [
            (b"\r\n", ["\r\n"]),
            ("e\u0301\u0302".encode(), ["e\u0301\u0302"]),
            (
                "\U0001f468\u200d\U0001f469\u200d\U0001f467".encode(),
                ["\U0001f468\u200d\U0001f469\u200d\U0001f467"],
            ),
            ("\U0001f1eb\U0001f1f7\U0001f1e9".encode(), ["\U0001f1eb\U0001f1f7", "\U0001f1e9"]),
            (b"a\xffb\xe2\x82", ["a", "\ufffd", "b"]),
            (b"oov", ["o", "v"]),
        ],
        ids=["crlf", "combining", "zwj", "flags", "invalid", "oov-text"],
    )
    def test_clusters_get_ids(self, trainer, data, clusters):
        run = trainer(("in.txt", False, "l"), files={"in.txt": data})
        assert run.returncode == 0, run.stderr
        assert set(run.model()[2]) - {"oov"} == set(clusters)

    def test_markers_become_caret(self, trainer):
        data = b"<|im_start|>user\nhi<|im_end|>"
        run = trainer(("in.txt", False, "l"), files={"in.txt": data})
        assert set(run.model()[2]) == {"oov", "^", "u", "s", "e", "r", "\n", "h", "i"}

    def test_marker_variants_are_plain_text(self, trainer):
        run = trainer(("in.txt", False, "l"), files={"in.txt": b"<|IM_END|><|im_end |>"})
        assert "^" not in run.model()[2]


class TestChunks:
    """Training files larger than one chunk (a few MB each)."""

    @pytest.mark.parametrize(
        "tail, present, absent",
        [
            # the first two bytes of a four-byte character end the chunk
            ("\U0001f600y".encode(), {"\ufffd"}, {"\U0001f600"}),
            # a marker cut in two stays plain text
            (b"<|im_start|>y", {"<", "|", "_"}, {"^"}),
            # a letter and its combining mark fall into different chunks
            ("e\u0301y".encode(), {"\u0301"}, {"e\u0301"}),
        ],
        ids=["character", "marker", "cluster"],
    )
    def test_cuts_at_the_chunk_boundary(self, trainer, tail, present, absent):
        cut = {b"\xf0": 2, b"<": 5, b"e": 1}[tail[:1]]
        data = b"x" * (CHUNK - cut) + tail
        run = trainer(("in.txt", False, "l"), files={"in.txt": data})
        assert run.returncode == 0, run.stderr
        assert run.stdout.count(oracle.BANNER.encode()) == 2
        assert run.file("l") == oracle.SEPARATOR.encode() * 2
        keys = set(run.model()[2])
        assert present <= keys and not (absent & keys)

    @pytest.mark.slow
    def test_one_byte_second_chunk(self, trainer):
        data = b"ab" * (CHUNK // 2) + b"a" + b"b"
        model, outs, _ = expected([data])
        run = trainer(("in.txt", False, "l"), files={"in.txt": data})
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode() == outs[0]
        assert run.stdout.count(oracle.BANNER.encode()) == 2

    @pytest.mark.slow
    def test_reuse_stage_hits_and_misses(self, trainer):
        first = (b"abcabcabd" * (CHUNK // 9 + 1))[:CHUNK]
        second = b"abcabcab xyzxyzxyz abab qq rs tu vw abc" * 3
        data = first + second
        model, outs, logs = expected([data], print_logs=True)
        run = trainer(("in.txt", True, "l"), files={"in.txt": data})
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode() == outs[0]
        assert b"Found a match between the max occur with already learned | Pair is (" in run.stdout
        assert b"Failed Count 7\n" in run.stdout
        assert run.file("log.txt").decode() == logs[0]
        assert run.model() == model_as_dicts(model)

    @pytest.mark.slow
    def test_reuse_stage_runs_out_of_untried_pairs(self, trainer):
        first = (b"ab" * CHUNK)[:CHUNK]
        second = b"cdcdc"
        data = first + second
        model, outs, _ = expected([data])
        run = trainer(("in.txt", False, "l"), files={"in.txt": data})
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode() == outs[0]
        assert b"Failed Count 2\nFinish converting" in run.stdout


class TestNumbering:
    def test_two_calls_continue_the_numbering(self, trainer):
        files = {"a.txt": b"aaaaaaaaaaaa", "b.txt": b"bcbcbcbcbcbcbcbcbcbcbcbc aaaaaaaaaaaa"}
        model, outs, _ = expected([files["a.txt"], files["b.txt"]])
        run = trainer(("a.txt", False, "l"), ("b.txt", False, "l"), files=files)
        assert run.returncode == 0, run.stderr
        assert run.stdout.decode() == "".join(outs)
        assert run.model() == model_as_dicts(model)
        assert run.stderr.strip().endswith("True")

    def test_loaded_model_is_extended(self, trainer):
        # A model whose "oov" maps to 7 and whose id 0 has bytes; ids 0..2.
        model = model_bytes(
            lookup=[(0, b"zz"), (1, b"a"), (2, b"b")], texts=[(b"oov", 7), (b"a", 1), (b"b", 2)]
        )
        run = trainer(("in.txt", False, "l"), model=model, files={"in.txt": b"ab" * 6 + b"c"})
        assert run.returncode == 0, run.stderr
        assert b"Token 4 | Merge (1, 2) | 6 Times" not in run.stdout  # below 10
        lookup_map, _, texts_map = run.model()
        assert texts_map["oov"] == 0 and lookup_map[0] == b""
        assert texts_map["c"] == 3 and lookup_map[3] == b"c"
