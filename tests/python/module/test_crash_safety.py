"""Crash safety of the model file: a training run killed with SIGKILL at any
moment leaves "tokenizer" either absent or equal to the model as it stood at
the end of some chunk, never a partial or mixed file.

The training file holds three full chunks. Training is deterministic (ids
follow the order in which clusters and pairs first occur; only the order of
entries in the file varies between processes), and chunks are learned in
order, so the model saved after chunk k of the full run equals the model
saved by a run over the first k chunks alone: those runs give the snapshots.

Kills come at random moments over the whole length of a run, and at moments
picked while a save is under way (its temporary file is present), where a
rewrite in place would be caught half-written.
"""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import pytest
import train_oracle as oracle

CHUNK = oracle.CHUNK_SIZE
RANDOM_KILLS = 20
KILLS_DURING_SAVE = 10
SEED = 20240611

TRAIN = "import tavrel; tavrel.load_from_file('empty').train('input', False, 'log')"


def text(size: int, seed: int = 5) -> bytes:
    """Word-like text in several scripts, so that every chunk learns many
    merges and holds multi-byte clusters."""
    rng = random.Random(seed)
    syllables = [
        "ka",
        "to",
        "ri",
        "mu",
        "sen",
        "lo",
        "va",
        "dre",
        "qui",
        "zu",
        "é",
        "ñe",
        "日",
        "本",
        "😀",
        "ü",
        "ß",
        "a",
        "e",
    ]
    words = ["".join(rng.choices(syllables, k=rng.randint(1, 4))) for _ in range(3000)]
    ends = [" ", " ", " ", ", ", ".\n"]
    out = bytearray()
    while len(out) < size:
        out += (rng.choice(words) + rng.choice(ends)).encode()
    return bytes(out[:size])


def start(workdir: Path) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", TRAIN],
        cwd=workdir,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )


def prepare(workdir: Path, data: bytes) -> Path:
    workdir.mkdir()
    (workdir / "empty").write_bytes(bytes(24))
    (workdir / "input").write_bytes(data)
    return workdir


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The training text, the model after each chunk, and how long an
    uninterrupted run over all chunks takes."""
    root = tmp_path_factory.mktemp("crash")
    data = text(3 * CHUNK)
    started = time.monotonic()
    # The three runs go side by side; the longest is the full run.
    procs = [start(prepare(root / f"prefix{k}", data[: k * CHUNK])) for k in (1, 2, 3)]
    for proc in procs:
        _, err = proc.communicate(timeout=1800)
        assert proc.returncode == 0, err.decode()
    duration = time.monotonic() - started
    snapshots = [
        oracle.parse_model((root / f"prefix{k}" / "tokenizer").read_bytes()) for k in (1, 2, 3)
    ]
    assert snapshots[0] != snapshots[1] != snapshots[2]
    return root, data, snapshots, duration


def outcome(workdir: Path, snapshots) -> str:
    """Which state "tokenizer" holds: 'absent' or 'chunk k'. Fails on any
    other content."""
    path = workdir / "tokenizer"
    if not path.exists():
        return "absent"
    model = oracle.parse_model(path.read_bytes())  # raises on a partial file
    assert model in snapshots, "tokenizer holds a model of no chunk boundary"
    return f"chunk {snapshots.index(model) + 1}"


def kill_at(proc: subprocess.Popen, delay: float) -> bool:
    """SIGKILL after `delay` seconds; False if the run had ended already."""
    try:
        proc.wait(timeout=delay)
        return False
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        return True


def saving(proc: subprocess.Popen, workdir: Path) -> bool:
    """Whether a save is under way: its temporary file has a name in the
    directory, or the process holds the unnamed file it writes first (shown
    by the kernel as "<dir>/#<inode> (deleted)")."""
    if any(name.startswith("tokenizer.") for name in os.listdir(workdir)):
        return True
    fds = Path(f"/proc/{proc.pid}/fd")
    try:
        targets = [os.readlink(fd) for fd in fds.iterdir()]
    except (FileNotFoundError, ProcessLookupError):
        return False
    prefix = f"{workdir}/#"
    return any(t.startswith(prefix) for t in targets)


def kill_during_save(proc: subprocess.Popen, workdir: Path, saves_to_skip: int) -> bool:
    """SIGKILL as soon as a save is seen under way, after letting
    `saves_to_skip` saves go by; False if the run ended first."""
    seen = 0
    in_save = False
    while proc.poll() is None:
        saving_now = saving(proc, workdir)
        if saving_now and not in_save:
            if seen == saves_to_skip:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                return True
            seen += 1
        in_save = saving_now
        time.sleep(0.0002)
    return False


@pytest.mark.slow
def test_killed_training_leaves_a_chunk_boundary_model(runs, tmp_path):
    root, data, snapshots, duration = runs
    rng = random.Random(SEED)
    tally: Counter[str] = Counter()
    leftovers = 0
    plan = [("random", rng.uniform(0.0, duration)) for _ in range(RANDOM_KILLS)]
    plan += [("save", i % 3) for i in range(KILLS_DURING_SAVE)]
    for i, (kind, when) in enumerate(plan):
        workdir = prepare(tmp_path / f"run{i}", data)
        proc = start(workdir)
        if kind == "random":
            killed = kill_at(proc, when)
        else:
            killed = kill_during_save(proc, workdir, int(when))
        if not killed:
            assert proc.returncode == 0, proc.stderr.read().decode()
        proc.stderr.close()
        state = outcome(workdir, snapshots)
        tally[f"{kind} kill, {state}" if killed else f"{kind}, run ended first, {state}"] += 1
        # A kill between naming the save's file and renaming it over the
        # model could leave that file behind; its name is never "tokenizer",
        # and it never replaces the model.
        temps = [n for n in os.listdir(workdir) if n.startswith("tokenizer.")]
        assert all(n.startswith("tokenizer.tmp-") for n in temps), temps
        leftovers += len(temps)
        if not killed:
            assert state == "chunk 3"
    print(
        f"\n{len(plan)} runs, uninterrupted run {duration:.1f} s: "
        + "; ".join(f"{k}: {v}" for k, v in sorted(tally.items()))
        + f"; temporary files left behind: {leftovers}"
    )
    assert sum(v for k, v in tally.items() if " kill, " in k) >= len(plan) // 2
