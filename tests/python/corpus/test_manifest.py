"""manifest.json as typed records: what a run writes reads back to the same
bytes, mid-run and finished, and a damaged one is refused with its path."""

from __future__ import annotations

import json
import os
import random
from pathlib import Path

import pytest

from tavrel_corpus.io.manifest import DIGEST, Manifest, content_digest, manifest_bytes

from .helpers import (
    SMALL,
    WORDS,
    as_earlier_release,
    copy_folder,
    kill_after_shards,
    start,
    tavrel_corpus,
)

REORDERED = ["--shuffle", "3", "--val-fraction", "0.2", "--split", "line"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("corpus")
    rng = random.Random(5)
    for name in ("a.txt", "b.txt", "c.txt"):
        lines = (" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(400))
        (root / name).write_text("\n".join(lines) + "\n")
    return root


@pytest.fixture(scope="module")
def model(tmp_path_factory, corpus) -> Path:
    out = tmp_path_factory.mktemp("model") / "m"
    result = tavrel_corpus("train", corpus / "a.txt", "--out", out)
    assert result.returncode == 0, result.stderr
    return out / "tokenizer"


def encode(model: Path, corpus: Path, out: Path, *more: object):
    return tavrel_corpus("encode", model, corpus, "--out", out, *SMALL, *more)


@pytest.mark.parametrize("stopped", [False, True], ids=["finished", "stopped"])
@pytest.mark.parametrize("order", [[], REORDERED], ids=["in order", "reordered"])
def test_a_manifest_reads_back_to_its_bytes(tmp_path, model, corpus, order, stopped):
    """Every field a run writes, mid-run (`next`, reorder.py's window) and
    finished (totals, splits), survives Manifest's reading and writing."""
    out = tmp_path / "o"
    if stopped:
        run = start("encode", model, corpus, "--out", out, "--workers", 1, *SMALL, *order)
        kill_after_shards(run, out, 2)
    else:
        assert encode(model, corpus, out, *order).returncode == 0
    data = (out / "manifest.json").read_bytes()
    manifest = json.loads(data)
    assert ("next" in manifest) == stopped and ("splits" in manifest) == (
        not stopped and bool(order)
    )
    content = Manifest.from_json(manifest).as_json()
    content[DIGEST] = content_digest(content)
    assert manifest_bytes(content) == data


@pytest.fixture(scope="module")
def stopped(tmp_path_factory, model, corpus) -> Path:
    out = tmp_path_factory.mktemp("stopped") / "o"
    run = start("encode", model, corpus, "--out", out, "--workers", 1, *SMALL)
    kill_after_shards(run, out, 2)
    return out


def _at(path: list[str | int], change):
    """An edit of a manifest: `change(container, key)` at `path`."""

    def edit(manifest: dict) -> None:
        *inner, last = path
        for key in inner:
            manifest = manifest[key]
        change(manifest, last)

    return edit


def _without(path: list[str | int]):
    return _at(path, lambda container, key: container.pop(key))


@pytest.mark.parametrize(
    "damage, missing",
    [
        (_without(["next"]), "'next'"),
        (_without(["next", "piece"]), "'piece'"),
        (_without(["shards"]), "'shards'"),
        (_without(["inputs", 0, "size"]), "'size'"),
        (_without(["options"]), "'options'"),
    ],
)
def test_a_damaged_manifest_is_refused_with_its_path(
    tmp_path, model, corpus, stopped, damage, missing
):
    out = tmp_path / "o"
    copy_folder(stopped, out)
    manifest = json.loads((out / "manifest.json").read_text())
    as_earlier_release(manifest)  # the digest would refuse any change
    damage(manifest)
    (out / "manifest.json").write_text(json.dumps(manifest))
    before = {n: (out / n).read_bytes() for n in os.listdir(out)}
    result = encode(model, corpus, out, "--resume")
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert f"{out / 'manifest.json'} is damaged (no {missing})" in result.stderr
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before


def test_an_earlier_releases_state_resumes(tmp_path, model, corpus, stopped):
    """Manifests of earlier releases of version 2 lack the count of
    replaced markers in `next` and the shards' fingerprints: they resume to
    the bytes of a run that never stopped."""
    whole = tmp_path / "whole"
    assert encode(model, corpus, whole).returncode == 0
    out = tmp_path / "o"
    copy_folder(stopped, out)
    manifest = json.loads((out / "manifest.json").read_text())
    as_earlier_release(manifest)
    del manifest["next"]["markers_replaced"]
    for shard in manifest["shards"]:
        del shard["fingerprints"]
    (out / "manifest.json").write_text(json.dumps(manifest))
    result = encode(model, corpus, out, "--resume")
    assert result.returncode == 0, result.stderr

    def contents(folder: Path) -> tuple[dict[str, bytes], dict]:
        files = {n: (folder / n).read_bytes() for n in os.listdir(folder)}
        manifest = json.loads(files.pop("manifest.json"))
        del manifest[DIGEST]  # of other content: the shards' fingerprints
        for shard in manifest["shards"]:  # those listed without them stay so
            shard.pop("fingerprints", None)
        # Killed between listing a shard and renaming it into place, a run
        # of a release that took no fingerprints cannot tell its temporary
        # file from another: the resumed run starts again, and says so.
        manifest["warnings"] = [w for w in manifest["warnings"] if "starts again" not in w]
        return files, manifest

    assert contents(out) == contents(whole)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"version": 1}, "has version 1; this tavrel-corpus reads versions 2 and 3"),
        ({"version": 4}, "has version 4; this tavrel-corpus reads versions 2 and 3"),
        ({"format": "other ids"}, "is not a manifest of tavrel-corpus encode"),
    ],
)
@pytest.mark.parametrize("verb", ["encode", "decode"])
def test_another_version_is_refused_with_its_path(
    tmp_path, model, corpus, stopped, change, message, verb
):
    out = tmp_path / "o"
    copy_folder(stopped, out)
    manifest = json.loads((out / "manifest.json").read_text())
    (out / "manifest.json").write_text(json.dumps({**manifest, **change}))
    before = {n: (out / n).read_bytes() for n in os.listdir(out)}
    if verb == "encode":
        result = encode(model, corpus, out, "--resume")
    else:
        result = tavrel_corpus("decode", out)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert f"{out / 'manifest.json'} {message}" in result.stderr
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before


@pytest.fixture(scope="module")
def stopped_reordered(tmp_path_factory, model, corpus) -> Path:
    out = tmp_path_factory.mktemp("stopped-reordered") / "o"
    run = start("encode", model, corpus, "--out", out, "--workers", 1, *SMALL, *REORDERED)
    kill_after_shards(run, out, 2)
    return out


def _plus_one(path: list[str | int]):
    return _at(path, lambda container, key: container.__setitem__(key, container[key] + 1))


EDITS = [
    ("next.piece", _plus_one(["next", "piece"]), False),
    ("next.window", _plus_one(["next", "window"]), True),
    ("shards[0].tokens", _plus_one(["shards", 0, "tokens"]), False),
    ("shards[0].documents", _plus_one(["shards", 0, "documents"]), False),
]


@pytest.mark.parametrize("edit, reordered", [e[1:] for e in EDITS], ids=[e[0] for e in EDITS])
def test_a_manifest_edited_by_hand_is_refused(
    tmp_path, model, corpus, stopped, stopped_reordered, edit, reordered
):
    out = tmp_path / "o"
    copy_folder(stopped_reordered if reordered else stopped, out)
    manifest = json.loads((out / "manifest.json").read_text())
    edit(manifest)
    (out / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")
    before = {n: (out / n).read_bytes() for n in os.listdir(out)}
    more = REORDERED if reordered else []
    for result in (encode(model, corpus, out, "--resume", *more), tavrel_corpus("decode", out)):
        assert result.returncode == 1 and "Traceback" not in result.stderr
        assert f"{out / 'manifest.json'} does not match its digest" in result.stderr
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before


def test_a_finished_manifest_edited_by_hand_is_not_decoded(tmp_path, model, corpus):
    out = tmp_path / "o"
    assert encode(model, corpus, out).returncode == 0
    manifest = json.loads((out / "manifest.json").read_text())
    manifest["tokens"] -= 1
    (out / "manifest.json").write_text(json.dumps(manifest))
    for result in (tavrel_corpus("decode", out), encode(model, corpus, out, "--resume")):
        assert result.returncode == 1
        assert f"{out / 'manifest.json'} does not match its digest" in result.stderr


def test_a_shard_listed_with_other_ids_than_its_size_is_refused(tmp_path, model, corpus, stopped):
    """Without a digest (an earlier release's manifest), a listed shard's
    count of ids is still checked against its size."""
    out = tmp_path / "o"
    copy_folder(stopped, out)
    manifest = json.loads((out / "manifest.json").read_text())
    as_earlier_release(manifest)
    manifest["shards"][0]["tokens"] += 1
    (out / "manifest.json").write_text(json.dumps(manifest))
    result = encode(model, corpus, out, "--resume")
    assert result.returncode == 1
    name = manifest["shards"][0]["files"][0]
    assert f"is damaged ({name} is listed with 1,001 ids in 2,000 bytes)" in result.stderr


def test_a_lost_shard_starts_the_run_again_and_says_so(tmp_path, model, corpus):
    """A listed shard gone from the folder: --resume writes every shard
    anew (the same bytes as a run that lost nothing) and warns that it
    does, on standard error and in the manifest."""
    reference, out = tmp_path / "reference", tmp_path / "o"
    assert encode(model, corpus, reference).returncode == 0
    assert encode(model, corpus, out).returncode == 0
    (out / "shard-00001.bin").unlink()
    resumed = encode(model, corpus, out, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert "the run starts again" in resumed.stderr
    manifest = json.loads((out / "manifest.json").read_text())
    assert any("the run starts again" in w for w in manifest["warnings"])
    for name in sorted(os.listdir(reference)):
        if name != "manifest.json":
            assert (out / name).read_bytes() == (reference / name).read_bytes(), name
