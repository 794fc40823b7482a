"""Tokenizer and TavrelTokenizer across processes: pickling, copies, a spawn
pool, and datasets.map on two processes with a stable fingerprint."""

from __future__ import annotations

import copy
import multiprocessing
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest
from tokenizer_models import train_models, training_text

from tavrel_corpus import Tokenizer

TEXTS = [training_text(40 + i) + " \u2603<|endoftext|>" for i in range(8)]


@pytest.fixture(scope="module")
def models(tmp_path_factory) -> tuple[Path, Path]:
    return train_models(tmp_path_factory.mktemp("pickling"))


@pytest.fixture(scope="module")
def tok(models) -> Tokenizer:
    return Tokenizer.from_file(models[1])


def encode_all(tokenizer) -> list[list[int]]:
    if isinstance(tokenizer, Tokenizer):
        return [tokenizer.encode(t, allowed_special="all") for t in TEXTS]
    return [tokenizer(t)["input_ids"] for t in TEXTS]


def adapter(models):
    hf = pytest.importorskip("tavrel_corpus.hf")
    return hf.TavrelTokenizer(models[1])


@pytest.mark.parametrize("which", ["Tokenizer", "TavrelTokenizer"])
def test_pickle_and_copies_encode_alike(models, which):
    tokenizer = (
        Tokenizer.from_file(models[1], encoding="learned")
        if which == "Tokenizer"
        else adapter(models)
    )
    want = encode_all(tokenizer)
    for again in (
        pickle.loads(pickle.dumps(tokenizer)),
        copy.deepcopy(tokenizer),
        copy.copy(tokenizer),
    ):
        assert type(again) is type(tokenizer)
        assert encode_all(again) == want


def test_exact_encoding_survives_pickling(models):
    exact = Tokenizer.from_file(models[0], encoding="exact")
    again = pickle.loads(pickle.dumps(exact))
    assert again.encoding == "exact" and again.encode(
        TEXTS[0], disallowed_special=()
    ) == exact.encode(TEXTS[0], disallowed_special=())


def _encode_one(args: tuple[object, str]) -> list[int]:
    tokenizer, text = args
    if isinstance(tokenizer, Tokenizer):
        return tokenizer.encode(text, allowed_special="all")
    return tokenizer(text)["input_ids"]  # type: ignore[operator, index]


@pytest.mark.slow
@pytest.mark.parametrize("which", ["Tokenizer", "TavrelTokenizer"])
def test_a_spawn_pool(models, which):
    tokenizer = Tokenizer.from_file(models[1]) if which == "Tokenizer" else adapter(models)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        got = pool.map(_encode_one, [(tokenizer, t) for t in TEXTS])
    assert got == encode_all(tokenizer)


FINGERPRINT = """
import sys
from datasets.fingerprint import Hasher
from tavrel_corpus import Tokenizer
from tavrel_corpus.hf import TavrelTokenizer
print(Hasher.hash(Tokenizer.from_file(sys.argv[1])), Hasher.hash(TavrelTokenizer(sys.argv[1])))
"""


@pytest.mark.slow
def test_datasets_map_on_two_processes_and_a_stable_fingerprint(tmp_path, models):
    datasets = pytest.importorskip("datasets")
    hf = adapter(models)
    tok = Tokenizer.from_file(models[1])
    data = datasets.Dataset.from_dict({"text": TEXTS})
    for tokenizer in (tok, hf):
        mapped = data.map(
            lambda row, t=tokenizer: {"ids": _encode_one((t, row["text"]))},
            num_proc=2,
            cache_file_name=str(tmp_path / f"{type(tokenizer).__name__}.arrow"),
        )
        assert mapped["ids"] == encode_all(tokenizer)
    # The same tokenizer hashes alike in two processes of different hash seeds.
    hashes = []
    for seed in ("1", "2"):
        run = subprocess.run(
            [sys.executable, "-c", FINGERPRINT, str(models[1])],
            capture_output=True,
            text=True,
            timeout=300,
            env={**os.environ, "PYTHONHASHSEED": seed},
        )
        assert run.returncode == 0, run.stderr
        hashes.append(run.stdout.split())
    assert hashes[0] == hashes[1] and len(hashes[0]) == 2
