"""manifest.json as typed records: what a run writes reads back to the same
bytes, mid-run and finished, and a damaged one is refused with its path."""

from __future__ import annotations

import json
import os
import random
from pathlib import Path

import pytest

from tavrel_corpus import read_manifest, read_tokens
from tavrel_corpus.errors import CorpusError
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
        ({"version": "3"}, 'has version "3", which is not an integer'),
        ({"version": 3.0}, "has version 3.0, which is not an integer"),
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


@pytest.mark.parametrize("version", [3, 2])
def test_a_finished_manifest_edited_by_hand_is_not_decoded(tmp_path, model, corpus, version):
    """Version 2 with a digest, as the last release before version 3 wrote
    it, is checked alike."""
    out = tmp_path / "o"
    assert encode(model, corpus, out).returncode == 0
    manifest = json.loads((out / "manifest.json").read_text())
    manifest["version"] = version
    manifest[DIGEST] = content_digest(manifest)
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


@pytest.fixture(scope="module")
def finished(tmp_path_factory, model, corpus) -> dict[str, Path]:
    """Finished runs: in input order (tavrel and megatron) and reordered
    (llmc, whose shards' documents only their .docs files count)."""
    runs = {"tavrel": [], "megatron": ["--format", "megatron"]}
    runs["reordered"] = ["--format", "llmc", *REORDERED]
    folders = {}
    for name, more in runs.items():
        folders[name] = tmp_path_factory.mktemp(name) / "o"
        assert encode(model, corpus, folders[name], *more).returncode == 0
    return folders


def _refusals(model, corpus, out: Path, verbs: list[str]) -> list[str]:
    """What each verb says of the folder `out`: resume, decode, read_tokens
    (an in-process reader: its CorpusError's text)."""
    manifest = json.loads((out / "manifest.json").read_text())
    more = REORDERED if "shuffle" in manifest["options"] else []
    layout = ["--format", manifest["options"]["format"]]
    said = []
    for verb in verbs:
        if verb == "read_tokens":
            with pytest.raises(CorpusError) as refusal:
                read_tokens(out)
            said.append(str(refusal.value))
            continue
        if verb == "resume":
            result = encode(model, corpus, out, "--resume", *layout, *more)
        else:
            result = tavrel_corpus("decode", out)
        assert result.returncode == 1 and "Traceback" not in result.stderr, verb
        said.append(result.stderr)
    return said


def _edited(source: Path, out: Path, *edits) -> dict[str, bytes]:
    """A copy of `source` with its manifest edited; the folder's bytes."""
    copy_folder(source, out)
    manifest = json.loads((out / "manifest.json").read_text())
    for edit in edits:
        edit(manifest)
    (out / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")
    return {n: (out / n).read_bytes() for n in os.listdir(out)}


def _strip_digest(manifest: dict) -> None:
    del manifest[DIGEST]


def _grow_shard(manifest: dict) -> None:
    """A shard listed with one id more, its size to match."""
    manifest["shards"][0]["tokens"] += 1
    manifest["shards"][0]["size"] += 2


UNSIGNED_EDITS = [
    ("as written", [], "stopped"),
    ("next.piece", [_plus_one(["next", "piece"])], "stopped"),
    ("next.window", [_plus_one(["next", "window"])], "stopped_reordered"),
    ("shards[0].documents", [_plus_one(["shards", 0, "documents"])], "tavrel"),
    ("shards[0].tokens", [_grow_shard], "tavrel"),
]
VERBS = ["resume", "decode", "read_tokens"]


@pytest.mark.parametrize(
    "edits, source", [e[1:] for e in UNSIGNED_EDITS], ids=[e[0] for e in UNSIGNED_EDITS]
)
def test_a_version_3_manifest_without_its_digest_is_refused(
    tmp_path, model, corpus, stopped, stopped_reordered, finished, edits, source
):
    folders = {"stopped": stopped, "stopped_reordered": stopped_reordered, **finished}
    out = tmp_path / "o"
    before = _edited(folders[source], out, _strip_digest, *edits)
    for said in _refusals(model, corpus, out, VERBS):
        assert f"{out / 'manifest.json'} has no digest, which every manifest of version 3" in said
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before


@pytest.mark.parametrize("signed", [False, True], ids=["without digest", "with digest"])
@pytest.mark.parametrize("run", ["tavrel", "megatron", "reordered"])
def test_a_version_2_manifest_is_read_as_before(tmp_path, corpus, finished, run, signed):
    """Version 2, as the releases before this one wrote it (the last of
    them with a digest): the same manifest, ids and text."""
    source, out = finished[run], tmp_path / "o"

    def earlier(manifest: dict) -> None:
        as_earlier_release(manifest)
        if signed:
            manifest[DIGEST] = content_digest(manifest)

    _edited(source, out, earlier)
    expected = {**read_manifest(source), "version": 2}
    assert read_manifest(out) == expected
    assert read_tokens(out) == read_tokens(source)
    decoded = [tavrel_corpus("decode", folder, text=False) for folder in (out, source)]
    assert decoded[0].returncode == 0 and decoded[0].stdout == decoded[1].stdout


def _minus_one(path: list[str | int]):
    return _at(path, lambda container, key: container.__setitem__(key, container[key] - 1))


def _set(path: list[str | int], value: object):
    return _at(path, lambda container, key: container.__setitem__(key, value))


# An earlier release's manifest (version 2, no digest), edited: what is
# refused, and the field the refusal names.
EARLIER_EDITS = [
    (
        "shards[0].documents",
        _plus_one(["shards", 0, "documents"]),
        "tavrel",
        "shards[0].documents is 1, but shard-00000.index holds 0 bytes, not 8",
    ),
    (
        "shards[1].documents megatron",
        _minus_one(["shards", 1, "documents"]),
        "megatron",
        "shards[1].documents is",
    ),
    (
        "shards[0].documents llmc",
        _plus_one(["shards", 0, "documents"]),
        "reordered",
        "shards[0].documents is",
    ),
    ("shards[0].tokens", _grow_shard, "tavrel", "shards[0].tokens is 1,001, but shard-00000.bin"),
    ("documents", _plus_one(["documents"]), "tavrel", "documents is"),
    (
        "inputs[0].documents",
        _plus_one(["inputs", 0, "documents"]),
        "tavrel",
        "but its inputs' documents add up to",
    ),
    ("inputs[1].tokens", _plus_one(["inputs", 1, "tokens", 0]), "tavrel", "inputs[1].tokens"),
    (
        "splits.val.documents",
        _plus_one(["splits", "val", "documents"]),
        "reordered",
        "splits.val.documents is",
    ),
    (
        "stopped shards[1].documents",
        _plus_one(["shards", 1, "documents"]),
        "stopped",
        "shards[1].documents is",
    ),
    (
        "next.input_ends",
        _set(["next", "input_ends"], {"0": [9, 1]}),
        "stopped",
        "next.input_ends count 1 documents, but its shards hold 0",
    ),
    ("next.piece", _plus_one(["next", "piece"]), "stopped", "pieces before next.piece hold"),
    ("next.piece back", _minus_one(["next", "piece"]), "stopped", "pieces before next.piece"),
    ("next.text_bytes", _plus_one(["next", "text_bytes"]), "stopped", "next.text_bytes is"),
    ("next.window", _plus_one(["next", "window"]), "stopped_reordered", "next.window is 1"),
    ("next.first", _plus_one(["next", "first"]), "stopped_reordered", "next.first"),
    (
        "next.records",
        _set(["next", "records"], {"0": 1}),
        "stopped_reordered",
        "next.records is {'0': 1}, but the pieces hold {}",
    ),
]


@pytest.mark.parametrize(
    "edit, source, message", [e[1:] for e in EARLIER_EDITS], ids=[e[0] for e in EARLIER_EDITS]
)
def test_an_earlier_releases_manifest_that_disagrees_is_refused(
    tmp_path, model, corpus, stopped, stopped_reordered, finished, edit, source, message
):
    """Without a digest, the counts are checked against the files they
    describe and against each other; `next` on a resume against the pieces
    before it. A mismatch is refused, naming the manifest and the field,
    and the folder is left as it was."""
    folders = {"stopped": stopped, "stopped_reordered": stopped_reordered, **finished}
    out = tmp_path / "o"
    before = _edited(folders[source], out, as_earlier_release, edit)
    verbs = VERBS if source in finished else ["resume"]
    for said in _refusals(model, corpus, out, verbs):
        assert str(out / "manifest.json") in said and message in said, said
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before


@pytest.fixture(scope="module")
def special_model(tmp_path_factory, model) -> Path:
    """The model with both chat markers as special tokens: no marker of
    its runs becomes "^"."""
    from tavrel_corpus import _codec

    path = tmp_path_factory.mktemp("special") / "tokenizer"
    path.write_bytes(_codec.add_tokens(model.read_bytes(), list(_codec.chat_markers), False))
    return path


@pytest.fixture(scope="module")
def more_runs(tmp_path_factory, model, special_model, corpus) -> dict[str, Path]:
    """Runs stopped after two shards in input order (llmc, megatron, and
    with the model that keeps the chat markers), and one of that model
    finished."""
    folders = {}
    for name, more in {"llmc": ["--format", "llmc"], "megatron": ["--format", "megatron"]}.items():
        folders[f"stopped {name}"] = out = tmp_path_factory.mktemp(name) / "o"
        run = start("encode", model, corpus, "--out", out, "--workers", 1, *SMALL, *more)
        kill_after_shards(run, out, 2)
    folders["stopped markers"] = out = tmp_path_factory.mktemp("markers") / "o"
    run = start("encode", special_model, corpus, "--out", out, "--workers", 1, *SMALL)
    kill_after_shards(run, out, 2)
    folders["markers"] = tmp_path_factory.mktemp("markers-done") / "o"
    assert encode(special_model, corpus, folders["markers"]).returncode == 0
    return folders


def _signed(manifest: dict) -> None:
    """The digest computed again, as docs/corpus.md says it is."""
    manifest[DIGEST] = content_digest(manifest)


def _unlist_last_shard(manifest: dict) -> None:
    manifest["shards"].pop()


def _swap_splits(manifest: dict) -> None:
    manifest["splits"] = dict(reversed(manifest["splits"].items()))


def _relabel(manifest: dict) -> None:
    shard = manifest["shards"][0]
    shard["split"] = "train" if shard["split"] == "val" else "val"


def _relabel_with_counts(manifest: dict) -> None:
    """A shard's split label flipped, and its counts moved to the other
    split along with it, so that every total agrees."""
    shard = manifest["shards"][0]
    old = shard["split"]
    _relabel(manifest)
    for key, value in (
        ("documents", shard["documents"]),
        ("tokens", shard["tokens"]),
        ("shards", 1),
    ):
        manifest["splits"][old][key] -= value
        manifest["splits"][shard["split"]][key] += value


def _plus(path: list[str | int], count: int):
    return _at(path, lambda container, key: container.__setitem__(key, container[key] + count))


def _past(count: str, bound: str):
    """`next`'s `count` set one past what `bound` allows."""

    def edit(manifest: dict) -> None:
        state = manifest["next"]
        state[count] = state.get(bound, manifest.get(bound)) + 1

    return edit


# Edits of a manifest whose digest is then computed again: the run, the
# edit, and what the refusal names.
SIGNED_EDITS = [
    *(
        (
            f"next.skip {count:+} {run}",
            _plus(["next", "skip"], count),
            f"stopped {run}",
            "next.skip",
        )
        for run in ("llmc", "megatron")
        for count in (1, -1, 5)
    ),
    ("next.skip window", _plus_one(["next", "skip"]), "stopped_reordered", "next.skip is 1"),
    *(
        (f"last shard unlisted {run}", _unlist_last_shard, f"stopped {run}", "its shards hold")
        for run in ("llmc", "megatron")
    ),
    ("last shard unlisted finished", _unlist_last_shard, "tavrel", "tokens is"),
    ("last shard unlisted finished megatron", _unlist_last_shard, "megatron", "tokens is"),
    ("shards[0].documents", _plus_one(["shards", 0, "documents"]), "tavrel", "shards[0].documents"),
    ("tokens", _plus_one(["tokens"]), "tavrel", "tokens is"),
    ("documents", _plus_one(["documents"]), "megatron", "documents is"),
    ("shards[0].split", _relabel, "reordered", "shards[0].split is"),
    ("shards[0].split stopped", _relabel, "stopped_reordered", "shards[0].split is"),
    ("shards[0].split and counts", _relabel_with_counts, "reordered", "shards[0].split is"),
    ("splits order", _swap_splits, "reordered", "splits lists train, val"),
    (
        "markers_replaced",
        _plus_one(["markers_replaced"]),
        "markers",
        "markers_replaced is 1, but the model writes every chat marker",
    ),
    (
        "next.markers_replaced",
        _plus_one(["next", "markers_replaced"]),
        "stopped markers",
        "next.markers_replaced is 1",
    ),
    ("unknown_clusters", _plus_one(["unknown_clusters"]), "tavrel", "unknown_share is"),
    ("next.replaced_bytes", _past("replaced_bytes", "text_bytes"), "stopped llmc", "past the"),
    ("next.unknown_clusters", _past("unknown_clusters", "tokens"), "stopped llmc", "past the"),
    ("next.counter", _plus_one(["next", "counter"]), "stopped_reordered", "next.counter is"),
    ("next.counter back", _minus_one(["next", "counter"]), "stopped_reordered", "next.counter"),
]


@pytest.mark.parametrize(
    "edit, source, message", [e[1:] for e in SIGNED_EDITS], ids=[e[0] for e in SIGNED_EDITS]
)
def test_a_manifest_that_disagrees_is_refused_with_its_digest_computed_again(
    tmp_path,
    model,
    special_model,
    corpus,
    stopped_reordered,
    finished,
    more_runs,
    edit,
    source,
    message,
):
    """The digest only says a manifest is as a run wrote it: one edited and
    given its digest again by the published recipe is still checked
    against its files, and `next.skip` on a resume against the ids of the
    piece it points into. Refused, naming the file and the field; nothing
    in the folder changes."""
    folders = {"stopped_reordered": stopped_reordered, **finished, **more_runs}
    out = tmp_path / "o"
    before = _edited(folders[source], out, edit, _signed)
    stopped = source.startswith("stopped")
    if edit is _unlist_last_shard and stopped:
        # As a run killed between writing its manifest and renaming the
        # shard's files into place leaves them (the kill may have landed
        # there already).
        last = json.loads((folders[source] / "manifest.json").read_text())["shards"][-1]
        for name in last["files"]:
            if (out / name).exists():
                (out / name).rename(out / f"{name}.tmp")
        before = {n: (out / n).read_bytes() for n in os.listdir(out)}
    used = special_model if "markers" in source else model
    for said in _refusals(used, corpus, out, ["resume"] if stopped else VERBS):
        assert str(out / "manifest.json") in said and message in said, said
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before
