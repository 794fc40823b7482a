"""The fixtures of the command's suites: a corpus of every input kind, a
model trained on it by the command, reference runs of encode in every
layout, a Dask cluster on the loopback address."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from tavrel_corpus import _codec
from tavrel_corpus.io.shards import FORMATS

from .helpers import (
    SMALL,
    make_corpus,
    tavrel_corpus,
)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> Path:
    return make_corpus(tmp_path_factory.mktemp("corpus"))


@pytest.fixture(scope="module")
def trained(tmp_path_factory, corpus) -> tuple[Path, subprocess.CompletedProcess[str]]:
    """A model trained by the command on a.txt and b/c.txt without byte
    fallback (so the letters of UNKNOWN stay unknown), and the command's
    result."""
    out = tmp_path_factory.mktemp("train") / "model"
    result = tavrel_corpus(
        "train", corpus / "a.txt", corpus / "b" / "c.txt", "--out", out, "--no-byte-fallback"
    )
    assert result.returncode == 0, result.stderr
    return out, result


@pytest.fixture(scope="module")
def model(trained) -> Path:
    return trained[0] / "tokenizer"


@pytest.fixture(scope="module")
def reference(tmp_path_factory, corpus, model) -> Path:
    """The corpus encoded in one worker process, uninterrupted."""
    out = tmp_path_factory.mktemp("reference") / "ids"
    result = tavrel_corpus("encode", model, corpus, "--out", out, "--workers", 1, *SMALL)
    assert result.returncode == 0, result.stderr
    return out


@pytest.fixture(scope="module")
def references(tmp_path_factory, corpus, model, reference) -> dict[str, Path]:
    """The corpus encoded in one worker process in each format."""
    folders = {"tavrel": reference}
    for layout in FORMATS[1:]:
        out = tmp_path_factory.mktemp(layout) / "ids"
        result = tavrel_corpus(
            "encode", model, corpus, "--out", out, "--workers", 1, *SMALL, "--format", layout
        )
        assert result.returncode == 0, result.stderr
        folders[layout] = out
    return folders


@pytest.fixture(scope="module")
def dask_scheduler() -> str:
    """The address of a LocalCluster of two worker processes on the loopback
    address, run in a process of its own for the module's tests."""
    pytest.importorskip("distributed", reason="needs Dask distributed")
    code = (
        "import sys\n"
        "from distributed import LocalCluster\n"
        "if __name__ == '__main__':\n"
        "    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,\n"
        "                      host='127.0.0.1', dashboard_address=None) as cluster:\n"
        "        print(cluster.scheduler_address, flush=True)\n"
        "        sys.stdin.read()\n"
    )
    cluster = subprocess.Popen(
        [sys.executable, "-c", code],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert cluster.stdout is not None and cluster.stdin is not None
    address = cluster.stdout.readline().strip()
    try:
        assert address.startswith("tcp://127.0.0.1:"), address
        yield address
    finally:
        cluster.stdin.close()
        try:
            cluster.wait(timeout=60)
        except subprocess.TimeoutExpired:
            cluster.kill()
            cluster.wait()
        cluster.stdout.close()


@pytest.fixture(scope="module")
def special(tmp_path_factory, model) -> Path:
    """The trained model with an end-of-text, a begin and the chat markers
    as special tokens."""
    path = tmp_path_factory.mktemp("special") / "tokenizer"
    marks = ["<|endoftext|>", "<|bos|>", "<|im_start|>", "<|im_end|>"]
    path.write_bytes(_codec.add_tokens(model.read_bytes(), marks, False))
    return path


@pytest.fixture(scope="module")
def other_model(tmp_path_factory, corpus) -> Path:
    out = tmp_path_factory.mktemp("other") / "model"
    result = tavrel_corpus("train", corpus / "a.txt", "--out", out)
    assert result.returncode == 0, result.stderr
    return out / "tokenizer"
