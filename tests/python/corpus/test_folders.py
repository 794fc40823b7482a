"""The folders around a run: what a folder search leaves out (hidden
entries, links back into folders searched already, earlier outputs of the
command) and one run at a time in an output folder."""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tavrel_corpus.errors import CorpusError
from tavrel_corpus.io.inputs import find_inputs

from .helpers import WORDS, jsonl, output_of, records, tavrel_corpus, write_parquet
from .test_data_path import model  # noqa: F401 - the module's model fixture

TEXTS = records(5, 12)


def test_hidden_entries_of_a_folder_are_skipped_whole(tmp_path):
    """A dataset cloned with git-lfs: .git holds a copy of each data file
    under a name of no kind, which its Parquet content made an input."""
    clone = tmp_path / "clone"
    (clone / "data").mkdir(parents=True)
    write_parquet(clone / "data" / "x.parquet", TEXTS)
    lfs = clone / ".git" / "lfs" / "objects" / "ab" / "cd"
    lfs.mkdir(parents=True)
    shutil.copy(clone / "data" / "x.parquet", lfs / "abcd1234")
    (clone / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    (clone / "data" / ".notes.txt").write_text("a hidden file\n")
    skipped: list = []
    found = find_inputs([clone], skipped=skipped)
    assert [i.path for i in found] == [str(clone / "data" / "x.parquet")]
    assert [(s.path, s.reason.split(" (")[0]) for s in sorted(skipped)] == [
        (str(clone / ".git"), "a hidden folder"),
        (str(clone / "data" / ".notes.txt"), "a hidden file"),
    ]
    # Named directly, a hidden file is read, and so is a hidden folder's.
    named = find_inputs([clone / "data" / ".notes.txt", clone / ".git"])
    assert [i.path for i in named] == [str(clone / "data" / ".notes.txt"), str(lfs / "abcd1234")]


def test_links_into_folders_searched_already_are_skipped(tmp_path, model):  # noqa: F811
    """A loop (sub/up -> ..) and a second way into a folder are skipped
    with the folder they lead to; a folder the user names twice is still
    refused."""
    top = tmp_path / "in"
    (top / "sub").mkdir(parents=True)
    (top / "sub" / "a.jsonl").write_bytes(jsonl(TEXTS))
    os.symlink("..", top / "sub" / "up")
    os.symlink("sub", top / "twin")
    result = tavrel_corpus("encode", model, top, "--out", tmp_path / "o")
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(tmp_path / "o")
    assert [i["path"] for i in manifest["inputs"]] == [str(top / "sub" / "a.jsonl")]
    assert manifest["skipped_files"] == [
        {"path": str(top / "sub" / "up"), "reason": f"a link to a folder searched already: {top}"},
        {
            "path": str(top / "twin"),
            "reason": f"a link to a folder searched already: {top / 'sub'}",
        },
    ]
    with pytest.raises(CorpusError, match="a.jsonl is named twice"):
        find_inputs([top / "sub", top / "twin"])


def test_earlier_outputs_inside_an_input_folder_are_skipped_whole(tmp_path, model):  # noqa: F811
    """An encode output, a train output and what a killed train of an
    earlier release left (its joined copy of the inputs is text)."""
    top = tmp_path / "in"
    top.mkdir()
    (top / "a.jsonl").write_bytes(jsonl(TEXTS))
    first = tavrel_corpus("encode", model, top, "--out", top / "ids")
    assert first.returncode == 0, first.stderr
    shutil.copytree(model.parent, top / "m")
    (top / "killed" / "unfinished").mkdir(parents=True)
    (top / "killed" / "train.log").write_text("")
    (top / "killed" / "train-input.txt").write_text("\n".join(TEXTS))
    result = tavrel_corpus("encode", model, top, "--out", tmp_path / "o")
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(tmp_path / "o")
    assert [i["path"] for i in manifest["inputs"]] == [str(top / "a.jsonl")]
    assert [(s["path"], s["reason"].split(" (")[0]) for s in manifest["skipped_files"]] == [
        (str(top / "ids"), "an output folder of tavrel-corpus encode"),
        (str(top / "killed"), "an output folder of tavrel-corpus train, of a run that did not end"),
        (str(top / "m"), "an output folder of tavrel-corpus train"),
    ]
    assert (
        manifest["documents"]
        == json.loads((top / "ids" / "manifest.json").read_text())["documents"]
    )


# --- one run at a time in an output folder ------------------------------------


def _holds_lock(pid: int, folder: Path) -> bool:
    """Whether process `pid` holds a flock on `folder` (/proc/locks)."""
    try:
        inode = os.stat(folder).st_ino
    except FileNotFoundError:
        return False
    held = re.compile(rf"FLOCK\s+ADVISORY\s+WRITE\s+{pid}\s+[0-9a-f]+:[0-9a-f]+:{inode}\s")
    return any(held.search(line) for line in Path("/proc/locks").read_text().splitlines())


def _snapshot(folder: Path) -> dict[str, tuple[int, int]]:
    return {
        str(p.relative_to(folder)): (p.stat().st_size, p.stat().st_mtime_ns)
        for p in folder.rglob("*")
    }


@pytest.mark.parametrize("command", ["encode", "train"])
def test_a_second_run_into_an_output_folder_in_use_is_refused(tmp_path, model, command):  # noqa: F811
    """Two runs of one command into one new folder, as a retried job
    starts them: the second is refused and touches nothing, the first
    ends as if alone. The first is stopped (SIGSTOP) once it holds the
    folder, so that it is still running when the second starts."""
    (tmp_path / "a.txt").write_text(
        "\n".join(" ".join(WORDS[(k * 7 + j) % len(WORDS)] for j in range(9)) for k in range(60000))
    )
    out = tmp_path / "out"
    args = ["encode", model] if command == "encode" else ["train"]
    args += [tmp_path / "a.txt", "--out", out]
    first = subprocess.Popen(
        [sys.executable, "-m", "tavrel_corpus", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 120
        while not _holds_lock(first.pid, out):
            assert first.poll() is None and time.monotonic() < deadline, first.communicate()
            time.sleep(0.005)
        os.kill(first.pid, signal.SIGSTOP)
        before = _snapshot(out)
        second = tavrel_corpus(*args)
        if command == "encode":  # its workers write nothing there; train's child does
            assert _snapshot(out) == before
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(first.pid, signal.SIGCONT)
        stdout, stderr = first.communicate(timeout=300)
    assert second.returncode == 1
    assert f"another tavrel-corpus run is writing to {out}" in second.stderr
    assert first.returncode == 0, stderr
    if command == "encode":
        manifest, _ = output_of(out)
        assert manifest["complete"] and manifest["documents"] == 1
    else:
        assert sorted(os.listdir(out)) == ["tokenizer", "train.json", "train.log"]
