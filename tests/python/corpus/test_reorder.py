"""`encode --shuffle` and the validation split: the same bytes however the
run goes, every document mapped to its input and record, a split that
depends on the documents alone, and shards that the layouts' loaders read."""

from __future__ import annotations

import hashlib
import json
import random
import re
import struct
from pathlib import Path

import pytest

import tavrel
from tavrel_corpus import normalise, read_tokens

from .helpers import (
    DOCUMENTS,
    SMALL,
    UNKNOWN,
    kill_after_shards,
    output_of,
    start,
    tavrel_corpus,
)

EOS = "<|endoftext|>"
ORDERED = ["--shuffle", 5, "--shuffle-window", 3000, "--val-fraction", 0.2, "--eos", EOS]


def encode(model: Path, corpus: Path, out: Path, *more: object) -> dict:
    result = tavrel_corpus("encode", model, corpus, "--out", out, *SMALL, *more)
    assert result.returncode == 0, result.stderr
    return json.loads((out / "manifest.json").read_text())


@pytest.fixture(scope="module")
def ordered(tmp_path_factory, corpus, special) -> dict[str, Path]:
    """The corpus shuffled and split in one worker process, per layout."""
    folders = {}
    for layout in ("tavrel", "llmc", "megatron"):
        out = tmp_path_factory.mktemp(layout) / "ids"
        encode(special, corpus, out, "--workers", 1, *ORDERED, "--format", layout)
        folders[layout] = out
    return folders


def split_documents(folder: Path, split: str | None) -> list[tuple[tuple[int, int], list[int]]]:
    """Each document of `split` as its layout's loader reads it (the ids of
    the shards named for the split, in name order, cut at the documents'
    ends), with its input and record from the shards' .docs files."""
    manifest = json.loads((folder / "manifest.json").read_text())
    layout = manifest["options"]["format"]
    eos = manifest["eos_id"]
    tag = f"_{split}_" if layout != "tavrel" else f"-{split}-"
    ids_files = sorted(
        f for s in manifest["shards"] for f in s["files"] if f.endswith(".bin") and tag in f
    )
    documents: list[list[int]] = []
    sources: list[int] = []
    tail: list[int] = []
    for name in ids_files:
        data = (folder / name).read_bytes()
        stem = name.removesuffix(".bin")
        docs = (folder / (stem + ".docs")).read_bytes()
        sources += struct.unpack(f"<{len(docs) // 8}Q", docs)
        if layout == "llmc":
            magic, version, count = struct.unpack("<3i", data[:12])
            assert (magic, version, count) == (20240520, 1, (len(data) - 1024) // 2)
            tail += struct.unpack(f"<{count}H", data[1024:])
            while eos in tail:  # llm.c's loaders split at the end-of-text id
                at = tail.index(eos) + 1
                documents.append(tail[:at])
                tail = tail[at:]
        elif layout == "megatron":
            index = (folder / (stem + ".idx")).read_bytes()
            assert index[:9] == b"MMIDIDX\x00\x00"
            _, _, sequences, _ = struct.unpack("<QBQQ", index[9:34])
            sizes = struct.unpack(f"<{sequences}i", index[34 : 34 + 4 * sequences])
            ids = list(struct.unpack(f"<{len(data) // 2}H", data))
            for size in sizes:
                documents.append(ids[:size])
                ids = ids[size:]
            assert not ids
        else:
            index = (folder / (stem + ".index")).read_bytes()
            ends = struct.unpack(f"<{len(index) // 8}Q", index)
            ids = tail + list(struct.unpack(f"<{len(data) // 2}H", data))
            at = 0
            for end in ends:
                end += len(tail)
                documents.append(ids[at:end])
                at = end
            tail = ids[at:]
    assert not tail
    pairs = [(sources[k], sources[k + 1]) for k in range(0, len(sources), 2)]
    assert len(pairs) == len(documents)
    return list(zip(pairs, documents))


def val_sources(folder: Path) -> set[tuple[int, int]]:
    return {source for source, _ in split_documents(folder, "val")}


@pytest.mark.parametrize("layout", ["tavrel", "llmc", "megatron"])
def test_same_bytes_however_run(tmp_path, corpus, special, ordered, dask_scheduler, layout):
    expected = output_of(ordered[layout])
    for name, how in [("two", ["--workers", 2]), ("dask", ["--scheduler", dask_scheduler])]:
        encode(special, corpus, tmp_path / name, *how, *ORDERED, "--format", layout)
        assert output_of(tmp_path / name) == expected, name


@pytest.mark.parametrize(
    "layout, shards",
    [
        ("tavrel", 0),
        ("tavrel", 1),
        ("tavrel", "half"),
        ("llmc", 3),
        ("megatron", "half"),
        # Killed once the last shards are listed, maybe before the manifest
        # says the run is complete: the resume reads nothing again.
        ("megatron", "all"),
    ],
)
def test_killed_then_resumed_gives_the_same_bytes(
    tmp_path, corpus, special, ordered, layout, shards
):
    expected = output_of(ordered[layout])
    count = len(expected[0]["shards"])
    wanted = {"half": count // 2, "all": count}.get(str(shards), shards)
    out = tmp_path / "ids"
    args = ("encode", special, corpus, "--out", out, "--workers", 2, *SMALL, *ORDERED)
    args += ("--format", layout)
    kill_after_shards(start(*args), out, wanted)
    result = tavrel_corpus(*args, "--resume")
    assert result.returncode == 0, result.stderr
    assert output_of(out) == expected


@pytest.mark.parametrize("layout", ["tavrel", "llmc", "megatron"])
def test_each_document_maps_to_its_input_and_record(corpus, special, ordered, layout):
    """Read as the layout's loaders read it, each split's documents decode
    to the text of the record their .docs entry names; together they are
    every document once, and no longer in input order."""
    folder = ordered[layout]
    manifest = json.loads((folder / "manifest.json").read_text())
    paths = [i["path"] for i in manifest["inputs"]]
    eos = manifest["eos_id"]
    remove_unknown = str.maketrans("", "", UNKNOWN)
    seen = []
    for split in ("val", "train"):
        documents = split_documents(folder, split)
        assert manifest["splits"][split]["documents"] == len(documents)
        for (number, record), ids in documents:
            assert ids[-1] == eos
            text = normalise(DOCUMENTS[paths[number]][record]).translate(remove_unknown)
            # The chat markers, kept as ids, decode to themselves.
            assert normalise(tavrel_decode(special, ids[:-1]).encode()) == text
            seen.append((number, record))
    everything = [(n, r) for n, p in enumerate(paths) for r in range(len(DOCUMENTS[p]))]
    assert sorted(seen) == everything and seen != everything
    assert [i["documents"] for i in manifest["inputs"]] == [len(DOCUMENTS[p]) for p in paths]
    assert manifest["options"]["shuffle"] == 5 and manifest["options"]["val_fraction"] == 0.2


def tavrel_decode(model: Path, ids: list[int]) -> str:
    return tavrel.load_from_file(str(model)).decode(ids)


def test_llmc_names_put_a_val_shard_first(ordered):
    names = sorted((f.name for f in ordered["llmc"].glob("*.bin")), key=lambda n: n[-10:])
    assert names[:2] == ["shard_val_000000.bin", "shard_train_000001.bin"]
    megatron = {f.name for f in ordered["megatron"].glob("*.bin")}
    assert {"shard_val_00000_text_document.bin", "shard_train_00001_text_document.bin"} <= megatron


@pytest.mark.parametrize(
    "more, layout, names",
    [
        (["--shuffle", 1], "tavrel", ["shard-00000.bin", "shard-00000.index", "shard-00000.docs"]),
        (["--name", "web"], "llmc", ["web_000000.bin", "web_000000.docs"]),
        (["--name", "web"], "megatron", ["web_00000_text_document.bin"]),
        (["--name", "web", "--val-documents", 3], "tavrel", ["web-val-00000.bin"]),
    ],
)
def test_names_without_a_split_or_with_a_name(tmp_path, corpus, model, more, layout, names):
    manifest = encode(model, corpus, tmp_path / "ids", "--format", layout, *more)
    files = [f for s in manifest["shards"] for f in s["files"]]
    assert set(names) <= set(files)
    assert output_of(tmp_path / "ids")[0] == manifest  # nothing else in the folder


@pytest.mark.parametrize("layout", ["tavrel", "llmc", "megatron"])
def test_a_split_that_takes_every_document_numbers_without_a_gap(tmp_path, corpus, special, layout):
    """--val-documents at least the corpus's documents: val's shards are
    numbered 0, 1, 2, ..., killed and resumed too."""
    args = [special, corpus, *SMALL, "--val-documents", 10**6, "--format", layout, "--eos", EOS]
    manifest = encode(*args[:2], tmp_path / "whole", *args[2:])
    numbers = [int(re.findall(r"\d{5,}", s["files"][0])[0]) for s in manifest["shards"]]
    assert len(numbers) > 2 and numbers == list(range(len(numbers)))
    assert {s["split"] for s in manifest["shards"]} == {"val"}
    out = tmp_path / "resumed"
    command = ["encode", *args[:2], "--out", out, "--workers", 1, *args[2:]]
    kill_after_shards(start(*command), out, 2)
    result = tavrel_corpus(*command, "--resume")
    assert result.returncode == 0, result.stderr
    assert output_of(out) == output_of(tmp_path / "whole")


def test_split_depends_on_the_documents_alone(tmp_path, corpus, model, special, ordered):
    """The same documents go to val whatever the workers, the piece size,
    the shuffle and its seed, the layout; another --val-seed picks others."""
    expected = val_sources(ordered["tavrel"])
    assert expected == val_sources(ordered["megatron"])
    runs = {
        "two workers, other seed": ["--workers", 2, "--shuffle", 9],
        "larger pieces, no shuffle": ["--workers", 1, "--piece-bytes", 4096],
    }
    for name, how in runs.items():
        out = tmp_path / name.replace(" ", "_").replace(",", "")
        encode(special, corpus, out, "--val-fraction", 0.2, "--eos", EOS, *how)
        assert val_sources(out) == expected, name
    other = encode(special, corpus, tmp_path / "other", "--val-fraction", 0.2, "--val-seed", 1)
    assert other["splits"]["val"]["documents"] > 0
    assert val_sources(tmp_path / "other") != expected


def keyed_hash(data: bytes, seed: int = 0) -> int:
    return int.from_bytes(
        hashlib.blake2b(data, digest_size=8, key=str(seed).encode()).digest(), "big"
    )


def test_val_documents_are_those_of_smallest_hash(tmp_path, corpus, special):
    manifest = None
    found = []
    for pieces in (512, 4096):
        out = tmp_path / str(pieces)
        manifest = encode(
            special, corpus, out, "--val-documents", 7, "--piece-bytes", pieces, "--shuffle", 1
        )
        found.append(val_sources(out))
    assert manifest is not None and manifest["splits"]["val"]["documents"] == 7
    paths = [i["path"] for i in manifest["inputs"]]
    keys = sorted(
        (keyed_hash(text), number, record)
        for number, path in enumerate(paths)
        for record, text in enumerate(DOCUMENTS[path])
    )
    assert found[0] == found[1] == {(n, r) for _, n, r in keys[:7]}


@pytest.mark.parametrize(
    "more, message",
    [
        (["--val-fraction", 0], "--val-fraction 0.0: give a number between 0 and 1"),
        (["--val-fraction", 1.5], "--val-fraction 1.5: give a number between 0 and 1"),
        (["--val-fraction", 0.1, "--val-documents", 3], "not allowed with argument"),
        (["--val-documents", 0], "--val-documents 0: give at least 1"),
        (["--name", "a/b"], "--name 'a/b': use letters"),
        # The step's files in input order; its merger shuffles them.
        (["--format", "datatrove", "--shuffle", 1], "--format datatrove writes the files"),
        (["--format", "datatrove", "--val-fraction", 0.1], "--format datatrove writes the files"),
    ],
)
def test_bad_options_are_refused(tmp_path, corpus, model, more, message):
    result = tavrel_corpus("encode", model, corpus, "--out", tmp_path / "ids", *more)
    assert result.returncode == 2 and message in result.stderr
    assert not (tmp_path / "ids").exists()


@pytest.mark.parametrize(
    "change", [["--shuffle", 6], ["--val-fraction", 0.3], ["--val-seed", 2], []]
)
def test_resume_with_other_ordering_is_refused(tmp_path, corpus, special, ordered, change):
    out = tmp_path / "ids"
    out.mkdir()
    for name in (ordered["tavrel"]).iterdir():
        (out / name.name).write_bytes(name.read_bytes())
    base = {"--shuffle": 5, "--shuffle-window": 3000, "--val-fraction": 0.2, "--eos": EOS}
    if change:
        base[change[0]] = change[1]
    args = [a for k, v in base.items() for a in (k, v)]
    result = tavrel_corpus("encode", special, corpus, "--out", out, *SMALL, *args, "--resume")
    if change:
        assert result.returncode == 1 and "other options" in result.stderr
    else:
        assert result.returncode == 0 and "is complete" in result.stdout


def test_an_empty_split_is_said(tmp_path, corpus, model):
    result = tavrel_corpus(
        "encode", model, corpus, "--out", tmp_path / "ids", *SMALL, "--val-fraction", 1e-12
    )
    assert result.returncode == 0, result.stderr
    manifest = json.loads((tmp_path / "ids" / "manifest.json").read_text())
    assert manifest["splits"]["val"] == {"shards": 0, "documents": 0, "tokens": 0}
    note = "no document went to the val split"
    assert note in result.stderr and note in manifest["warnings"]


def test_summaries_count_one_in_the_singular(tmp_path, model):
    text = tmp_path / "a.txt"
    text.write_bytes(b"one two three\n\nfour five six\n")
    trained = tavrel_corpus("train", text, "--out", tmp_path / "m")
    split = ("--split", "paragraph", "--val-documents", 1)
    encoded = tavrel_corpus("encode", model, text, "--out", tmp_path / "o", *split)
    again, complete = (
        tavrel_corpus("encode", model, text, "--out", tmp_path / "p", "--resume") for _ in range(2)
    )
    for result in (trained, encoded, again, complete):
        assert result.returncode == 0, result.stderr
    assert "in 1 chunk in" in trained.stdout
    assert "val: 1 document, " in encoded.stdout and "in 1 shard;" in encoded.stdout
    assert "is complete: " in complete.stdout and complete.stdout.rstrip().endswith("in 1 shard")
    for result in (trained, encoded, complete):
        assert not re.search(r"\b1 (chunks|shards|documents)\b", result.stdout)


@pytest.mark.parametrize("layout", ["tavrel", "llmc", "megatron"])
def test_each_split_reads_as_one_stream(ordered, special, layout):
    """A document may span shards of its split, between which a shard of
    the other split is numbered: each split is read as its loader reads
    it, val then train."""
    folder = ordered[layout]
    splits = {
        s: [i for _, ids in split_documents(folder, s) for i in ids] for s in ("val", "train")
    }
    names = [s["files"][0] for s in json.loads((folder / "manifest.json").read_text())["shards"]]
    assert names != sorted(names, key=lambda n: ("val" not in n, n))  # the splits alternate
    assert list(read_tokens(folder)) == splits["val"] + splits["train"]
    for split, ids in splits.items():
        assert list(read_tokens(folder, split=split)) == ids
        assert list(read_tokens(folder, 5, -5, split=split)) == ids[5:-5]
        decoded = tavrel_corpus("decode", folder, "--split-name", split, text=False)
        assert decoded.returncode == 0, decoded.stderr
        assert decoded.stdout == tavrel_decode(special, ids).encode()
    whole = tavrel_corpus("decode", folder, text=False)
    assert whole.stdout == tavrel_decode(special, splits["val"] + splits["train"]).encode()
    refused = tavrel_corpus("decode", folder, "--split-name", "test")
    assert refused.returncode == 2 and "no split 'test': its splits are val and train" in (
        refused.stderr
    )


@pytest.mark.parametrize("count", [0, 1, 2, 3, 1000, 70_000])
@pytest.mark.parametrize("seed", ["tavrel-shuffle 1 0", "tavrel-shuffle 5 12"])
def test_the_window_order_is_that_of_pythons_shuffle(seed, count):
    """The order is part of the output: the native permutation must stay
    random.Random(seed).shuffle's, draw for draw."""
    from tavrel_corpus.pipeline.reorder import permutation

    expected = list(range(count))
    random.Random(seed).shuffle(expected)
    assert permutation(seed, count).tolist() == expected


@pytest.mark.parametrize("key", [b"", b"0", bytes(range(64))])
def test_document_hashes_are_blake2b_across_segments_and_pieces(key):
    """Documents of every length about the 128-byte block, whole in a
    segment or spread over segments of several calls (pieces)."""
    from tavrel_corpus import _codec

    texts = [bytes((7 * k + n) % 251 for k in range(n)) for n in (0, 1, 127, 128, 129, 256, 1000)]
    expected = b"".join(hashlib.blake2b(t, digest_size=8, key=key).digest() for t in texts)
    hash = _codec.DocumentHash(key)
    whole = hash.digests([(t, True, True) for t in texts])
    pieces: list[list[tuple[bytes, bool, bool]]] = [[]]
    for t in texts:
        cuts = [0, len(t) // 3, len(t) // 2, len(t)]
        for k in range(3):
            pieces[-1].append((t[cuts[k] : cuts[k + 1]], k == 0, k == 2))
            if k == 1:
                pieces.append([])  # the document goes on in the next piece
    spread = b"".join(hash.digests(p) for p in pieces)
    assert whole == expected and spread == expected
