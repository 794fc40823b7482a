"""Hostile environments: full, closed and vanishing standard output, a log on
a full device, training files that cannot be opened or read, a "tokenizer"
that cannot be written, damaged model files.

Each case must end the call with the internal failure whose message names
the step and the system's error, lose nothing that was saved before, and
leave the same instance usable. The cases that change descriptors or
permissions run in a child process inside their own directory; the child
reports what it saw in result.json.

As root, permission bits do not stop anything; the cases that need them run
their child without the capabilities that override file permissions.
"""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import train_oracle as oracle
from conftest import (
    EXAMPLE,
    drop_file_permission_override,
    is_internal_failure,
    model_bytes,
    require_permission_bits,
)

import tavrel

TEXT = (b"ab ab ab abc abd " * 60 + "é日本 é日本 ".encode() * 20) * 6  # 8,280 bytes
BANNER = oracle.BANNER.encode()

PRELUDE = textwrap.dedent(
    """
    import json, os, sys, tavrel
    RESULT = {}

    def attempt(call):
        # None when the call returns, else the internal failure's message.
        try:
            call()
        except BaseException as error:
            if type(error).__name__ != "InternalFailureException":
                raise
            return str(error)
        return None

    def to_devnull(fd):
        null = os.open(os.devnull, os.O_WRONLY)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)

    def files():
        return sorted(os.listdir("."))
    """
)
# After a failure the child puts things right and trains again with the same
# instance; a model saved before the failure is kept as "after_failure".
RETRY = textwrap.dedent(
    """
    if os.path.isfile("tokenizer"):
        os.rename("tokenizer", "after_failure")
    to_devnull(1)
    RESULT["retry"] = attempt(lambda: d.train("text", False, "retry.log"))
    RESULT["vocab"] = len(d.vocab())
    """
)
EPILOGUE = "\nopen(sys.argv[1], 'w').write(json.dumps(RESULT))\n"


def record(case: str, message: str | None) -> str | None:
    """Passes the message on, printing it with its case (see `pytest -s`)."""
    print(f"\n{case} -> {message}")
    return message


def block(*parts: str) -> str:
    """Pieces of child code, each dedented on its own, joined."""
    return "".join(textwrap.dedent(part) for part in parts)


def run_child(
    workdir: Path, code: str, *, retry: bool = False, respect_permissions: bool = False
) -> dict:
    """Runs PRELUDE + code (+ RETRY) in a child inside `workdir`; returns
    its RESULT."""
    result = workdir.parent / (workdir.name + ".result.json")
    source = PRELUDE + textwrap.dedent(code) + (RETRY if retry else "") + EPILOGUE
    proc = subprocess.run(
        [sys.executable, "-c", source, str(result)],
        cwd=workdir,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        timeout=300,
        preexec_fn=drop_file_permission_override
        if respect_permissions and os.geteuid() == 0
        else None,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    return json.loads(result.read_text())


@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    """A directory with the empty model "empty" and the training file "text"."""
    work = tmp_path / "work"
    work.mkdir()
    (work / "empty").write_bytes(model_bytes())
    (work / "text").write_bytes(TEXT)
    return work


@pytest.fixture(scope="module")
def fresh_file(tmp_path_factory) -> bytes:
    """The model file that training TEXT from an empty model writes."""
    work = tmp_path_factory.mktemp("fresh")
    (work / "empty").write_bytes(model_bytes())
    (work / "text").write_bytes(TEXT)
    run_child(work, "tavrel.load_from_file('empty').train('text', False, 'log')")
    return (work / "tokenizer").read_bytes()


@pytest.fixture(scope="module")
def fresh_model(fresh_file) -> tuple:
    return oracle.parse_model(fresh_file)


def model_in(path: Path):
    return oracle.parse_model(path.read_bytes())


def redirect(target: str) -> str:
    """Child code that closes descriptor 1 or points it at /dev/full or at
    /dev/null opened for reading."""
    if target == "closed":
        return "os.close(1)\n"
    if target == "/dev/null, read-only":
        return "null = os.open('/dev/null', os.O_RDONLY); os.dup2(null, 1); os.close(null)\n"
    return "full = os.open('/dev/full', os.O_WRONLY); os.dup2(full, 1); os.close(full)\n"


# Training describes the error in full, like its other operating-system
# failures; the encoder gives the system's text with the number after it.
TRAIN_PRINT_ERRORS = {
    "/dev/full": "failed printing to stdout: os error 28 (storage full): No space left on device",
    "closed": "failed printing to stdout: os error 9 (bad file descriptor): Bad file descriptor",
}
ENCODE_PRINT_ERRORS = {
    "/dev/full": "failed printing to stdout: No space left on device (os error 28)",
    "closed": "failed printing to stdout: Bad file descriptor (os error 9)",
    "/dev/null, read-only": "failed printing to stdout: Bad file descriptor (os error 9)",
}


def feed_through_pipe(
    workdir: Path, code: str, first: bytes, rest: bytes, between
) -> tuple[dict, bytes]:
    """Runs the child with a pipe "pipe" as its training file: writes
    `first` (one atomic write, so exactly one chunk), reads standard output
    up to the first banner, calls `between(proc)`, writes `rest` and closes
    the pipe. Returns the child's RESULT and what it printed."""
    os.mkfifo(workdir / "pipe")
    result_path = workdir.parent / (workdir.name + ".result.json")
    proc = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code) + EPILOGUE, str(result_path)],
        cwd=workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert len(first) <= 4096
    printed = b""
    with open(workdir / "pipe", "wb", buffering=0) as pipe:
        pipe.write(first)
        while BANNER not in printed:
            line = proc.stdout.readline()
            assert line, "the child ended before its first save"
            printed += line
        between(proc)
        pipe.write(rest)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err.decode()
    return json.loads(result_path.read_text()), printed + (out or b"")


class TestStandardOutput:
    @pytest.mark.parametrize("target", ["/dev/full", "closed"])
    def test_train(self, workdir, fresh_model, target):
        result = run_child(
            workdir,
            block(
                """
            d = tavrel.load_from_file("empty")
            """,
                redirect(target),
                """
            RESULT["error"] = attempt(lambda: d.train("text", False, "log"))
            RESULT["files"] = files()
            RESULT["log"] = open("log", "rb").read().hex()
            """,
            ),
            retry=True,
        )
        assert (
            record(f"train, standard output {target}", result["error"])
            == TRAIN_PRINT_ERRORS[target]
        )
        # Nothing was saved yet, and no progress line went anywhere else.
        assert "tokenizer" not in result["files"]
        assert result["log"] == ""
        assert result["retry"] is None
        assert model_in(workdir / "tokenizer") == fresh_model

    # The null device open read-only refuses writes like any other file.
    @pytest.mark.parametrize("target", ["/dev/full", "closed", "/dev/null, read-only"])
    def test_encode(self, workdir, target):
        (workdir / "model").write_bytes(model_bytes(**EXAMPLE))
        result = run_child(
            workdir,
            block(
                """
            d = tavrel.load_from_file("model")
            saved = os.dup(1)
            """,
                redirect(target),
                """
            RESULT["error"] = attempt(lambda: d.encode("aaaa"))
            os.dup2(saved, 1)
            RESULT["ids"] = d.encode("aaaa")
            """,
            ),
        )
        assert (
            record(f"encode, standard output {target}", result["error"])
            == ENCODE_PRINT_ERRORS[target]
        )
        assert result["ids"] == [2, 2]

    def test_reader_gone_mid_training(self, workdir):
        """After the first chunk's banner the reader of standard output goes
        away; the second chunk's first line fails, and the model saved after
        the first chunk stays."""
        first = TEXT[:4000]
        (workdir / "first").write_bytes(first)
        result, _ = feed_through_pipe(
            workdir,
            block(
                """
            d = tavrel.load_from_file("empty")
            RESULT["error"] = attempt(lambda: d.train("pipe", False, "log"))
            """,
                RETRY,
                """
            os.mkdir("ref")
            os.chdir("ref")
            tavrel.load_from_file("../empty").train("../first", False, "log")
            """,
            ),
            first,
            TEXT[4000:],
            lambda proc: proc.stdout.close(),
        )
        assert (
            record("train, standard output's reader gone after chunk 1", result["error"])
            == "failed printing to stdout: os error 32 (broken pipe): Broken pipe"
        )
        assert model_in(workdir / "after_failure") == model_in(workdir / "ref" / "tokenizer")
        assert result["retry"] is None


class TestLogFile:
    @pytest.mark.parametrize(
        "print_logs, log_txt, expected",
        [
            (False, False, "To Work: os error 28 (storage full): No space left on device"),
            (
                True,
                False,
                "Logs File throws an error To Work: os error 28 (storage full): "
                "No space left on device",
            ),
            (True, True, "To Work: os error 28 (storage full): No space left on device"),
        ],
        ids=["logs_file", "logs_file with print_logs", "log.txt with print_logs"],
    )
    def test_on_a_full_device(self, workdir, fresh_model, print_logs, log_txt, expected):
        logs_file = "log" if log_txt else "/dev/full"
        if log_txt:
            (workdir / "log.txt").symlink_to("/dev/full")
        result = run_child(
            workdir,
            f"""
            d = tavrel.load_from_file("empty")
            RESULT["error"] = attempt(lambda: d.train("text", {print_logs}, {logs_file!r}))
            """,
            retry=True,
        )
        case = (
            ("log.txt" if log_txt else "logs_file")
            + " on /dev/full"
            + (", print_logs" if print_logs else "")
        )
        assert record(f"train, {case}", result["error"]) == expected
        if print_logs:
            # The start marker or the first merge row failed: no save yet.
            assert not (workdir / "after_failure").exists()
        else:
            # The separator comes after the save: the chunk's model is kept.
            assert model_in(workdir / "after_failure") == fresh_model
        assert result["retry"] is None
        assert model_in(workdir / "tokenizer") == fresh_model


class TestTrainingFile:
    @pytest.mark.parametrize(
        "case, setup, train_file, expected",
        UNREADABLE := [
            (
                "a directory",
                "os.mkdir('input')",
                "input",
                "Train File Not Existed: os error 21 (is a directory): Is a directory",
            ),
            (
                "missing",
                "",
                "input",
                "Train File Not Existed: os error 2 (not found): No such file or directory",
            ),
            (
                "under a file",
                "",
                "text/input",
                "Train File Not Existed: os error 20 (not a directory): Not a directory",
            ),
            (
                "unreadable (mode 000)",
                "open('input', 'wb').write(b'abc'); os.chmod('input', 0)",
                "input",
                "Train File Not Existed: os error 13 (permission denied): Permission denied",
            ),
            # Reading the process's own memory at address 0 fails the first
            # read with EIO, as a file whose storage went away does.
            (
                "failing to read",
                "",
                "/proc/self/mem",
                "To Work: os error 5 (input/output error): Input/output error",
            ),
        ],
        ids=[row[0] for row in UNREADABLE],
    )
    def test_cannot_be_read(self, workdir, fresh_model, case, setup, train_file, expected):
        needs_bits = "mode 000" in case
        if needs_bits:
            require_permission_bits()
        result = run_child(
            workdir,
            f"""
            {setup}
            d = tavrel.load_from_file("empty")
            RESULT["error"] = attempt(lambda: d.train({train_file!r}, False, "log"))
            RESULT["files"] = files()
            """,
            retry=True,
            respect_permissions=needs_bits,
        )
        assert record(f"training file {case}", result["error"]) == expected
        assert "tokenizer" not in result["files"]
        assert result["retry"] is None
        assert model_in(workdir / "tokenizer") == fresh_model

    def test_removed_while_training(self, workdir):
        """A training file removed mid-run is still read to its end through
        the open descriptor: nothing is cut short."""
        result, printed = feed_through_pipe(
            workdir,
            """
            d = tavrel.load_from_file("empty")
            RESULT["error"] = attempt(lambda: d.train("pipe", False, "log"))
            """,
            TEXT[:4000],
            TEXT[4000:8000],
            lambda proc: (workdir / "pipe").unlink(),
        )
        assert record("training file removed while training", result["error"]) is None
        assert printed.count(BANNER) == 2


class TestModelFileNotWritable:
    @pytest.mark.parametrize(
        "case, setup, expected",
        UNWRITABLE := [
            (
                "a directory",
                "os.mkdir('tokenizer')",
                "Should work: os error 21 (is a directory): Is a directory",
            ),
            (
                "in a read-only directory",
                "open('tokenizer', 'wb').write(OLD); os.chmod('.', 0o555)",
                "Should work: os error 13 (permission denied): Permission denied",
            ),
        ],
        ids=[row[0] for row in UNWRITABLE],
    )
    def test_save_fails(self, workdir, fresh_model, case, setup, expected):
        read_only = "read-only" in case
        if read_only:
            require_permission_bits()
        old = model_bytes(**EXAMPLE)
        result = run_child(
            workdir,
            f"""
            OLD = {old!r}
            {setup}
            d = tavrel.load_from_file("empty")
            RESULT["error"] = attempt(lambda: d.train("text", False, "/dev/null"))
            RESULT["files"] = files()
            RESULT["kept"] = os.path.isdir("tokenizer") or open("tokenizer", "rb").read() == OLD
            os.chmod(".", 0o755)
            if os.path.isdir("tokenizer"):
                os.rmdir("tokenizer")
            """,
            retry=True,
            respect_permissions=read_only,
        )
        assert record(f'"tokenizer" {case}', result["error"]) == expected
        # No temporary file stays behind; what stood there stays whole.
        assert [n for n in result["files"] if n.startswith("tokenizer")] == ["tokenizer"]
        assert result["kept"]
        assert result["retry"] is None
        assert model_in(workdir / "tokenizer") == fresh_model


def load_error(path: Path, data: bytes) -> str:
    path.write_bytes(data)
    with pytest.raises(BaseException) as caught:
        tavrel.load_from_file(str(path))
    assert is_internal_failure(caught.value)
    return str(caught.value)


END_OF_DATA = "Should work: model file decoding error: unexpected end of data"


class TestDamagedModelFile:
    def test_truncated_at_every_offset(self, fresh_file, tmp_path, capfd):
        data = fresh_file
        target = tmp_path / "cut"
        messages = {load_error(target, data[:end]) for end in range(len(data))}
        capfd.readouterr()  # one diagnostic per failure on standard error
        # A cut inside a text's bytes is the length check's error.
        assert messages == {END_OF_DATA, END_OF_DATA + ': ""'}
        record(
            f"model file truncated at each of its {len(data)} offsets", " / ".join(sorted(messages))
        )

    def test_every_count_and_length_at_max(self, fresh_file, tmp_path, capfd):
        data = fresh_file
        counts, lengths, text_lengths = fields(data)
        target = tmp_path / "max"
        top = struct.pack("<Q", 2**64 - 1)
        for offsets, expected in (
            (counts, END_OF_DATA),
            (lengths, END_OF_DATA),
            (text_lengths, END_OF_DATA + ': ""'),
        ):
            for at in offsets:
                damaged = data[:at] + top + data[at + 8 :]
                assert load_error(target, damaged) == expected, at
        capfd.readouterr()
        record(
            f"2^64-1 in each of {len(counts)} counts and {len(lengths) + len(text_lengths)} "
            "lengths",
            f'{END_OF_DATA} (texts: {END_OF_DATA}: "")',
        )
        # Still a good model when left alone, and the module still works.
        target.write_bytes(data)
        assert tavrel.load_from_file(str(target)).vocab()


def fields(data: bytes) -> tuple[list[int], list[int], list[int]]:
    """Offsets of the three counts, of the lookup lengths and of the text
    lengths of a model file."""
    counts, lengths, text_lengths = [], [], []
    pos = 0

    def count() -> int:
        nonlocal pos
        counts.append(pos)
        pos += 8
        return int.from_bytes(data[pos - 8 : pos], "little")

    for _ in range(count()):
        lengths.append(pos + 2)
        pos += 10 + int.from_bytes(data[pos + 2 : pos + 10], "little")
    merges = count()  # called apart: `pos += 6 * count()` would lose its 8
    pos += 6 * merges
    for _ in range(count()):
        text_lengths.append(pos)
        pos += 10 + int.from_bytes(data[pos : pos + 8], "little")
    assert pos == len(data)
    return counts, lengths, text_lengths
