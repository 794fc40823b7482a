"""The corpus command's data path at its seams: every input file read or
named, cut or damaged streams, what a resume may touch, and the rough
edges of the command line, each run as a user runs it."""

from __future__ import annotations

import gzip
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import drop_file_permission_override, require_permission_bits

from tavrel_corpus.io.inputs import find_inputs

from .helpers import (
    SMALL,
    WORDS,
    as_earlier_release,
    compress,
    copy_folder,
    jsonl,
    kill_after_shards,
    output_of,
    records,
    start,
    tavrel_corpus,
    write_parquet,
)

TEXTS = records(21, 40)


@pytest.fixture(scope="module")
def model(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("model")
    rng = random.Random(2)
    (root / "train.txt").write_text(
        "\n".join(" ".join(rng.choice(WORDS) for _ in range(10)) for _ in range(3000))
    )
    result = tavrel_corpus("train", root / "train.txt", "--out", root / "m")
    assert result.returncode == 0, result.stderr
    return root / "m" / "tokenizer"


def encode(model: Path, *args: object) -> subprocess.CompletedProcess[str]:
    return tavrel_corpus("encode", model, *args)


def decoded(folder: Path) -> bytes:
    result = tavrel_corpus("decode", folder, text=False)
    assert result.returncode == 0, result.stderr
    return result.stdout


# --- every input read or named ----------------------------------------------


# (name, content, named directly, kind and compression found, or a skip reason)
KINDS = [
    ("v1.json.gz", gzip.compress(b"{}"), False, ("jsonl", ".gz")),
    ("V2.JSONL.GZ", gzip.compress(b"{}"), False, ("jsonl", ".gz")),
    ("a.Ndjson.zst", b"\x28\xb5\x2f\xfd rest", False, ("jsonl", ".zst")),
    ("a.txt", compress(b"text", ".bz2"), False, ("text", ".bz2")),  # the content says
    ("a.jsonl", compress(b"{}", ".xz"), False, ("jsonl", ".xz")),
    ("a.jsonl.gz", compress(b"{}", ".xz"), False, ("jsonl", ".xz")),
    ("a.json.gz", b"not gzip", False, ("jsonl", ".gz")),  # the reader says what it is not
    ("part-0", b"PAR1 .... PAR1", False, ("parquet", "")),
    ("blob", gzip.compress(b"text"), True, ("text", ".gz")),
    ("notes.md", b"PAR1 text, no Parquet", True, ("text", "")),
    ("notes.md", b"words", False, "its name says no kind of input"),
    ("data.gz", gzip.compress(b"x"), False, "gzip-compressed data, but its name says no kind"),
    ("BZh.txt", b"BZh9 plain words", False, ("text", "")),
]


@pytest.mark.parametrize(
    "name, content, direct, expected",
    KINDS,
    ids=[f"{name}{' named' if direct else ''}" for name, _, direct, _ in KINDS],
)
def test_a_file_is_of_the_kind_its_content_and_name_say(tmp_path, name, content, direct, expected):
    (tmp_path / "in").mkdir()
    path = tmp_path / "in" / name
    path.write_bytes(content)
    (tmp_path / "in" / "~.txt").write_bytes(b"words")  # the folder holds an input
    other = [] if direct else [("text", "")]
    skipped: list = []
    found = find_inputs([path if direct else tmp_path / "in"], skipped=skipped)
    if isinstance(expected, tuple):
        assert [(i.kind, i.compression) for i in found] == [expected, *other] and not skipped
    else:
        assert [(i.kind, i.compression) for i in found] == other
        assert [s.path for s in skipped] == [str(path)] and expected in skipped[0].reason


def test_skipped_files_are_not_an_input(tmp_path):
    """A folder of nothing but files not read is refused, and says why."""
    (tmp_path / "notes.md").write_bytes(b"words")
    with pytest.raises(Exception, match="holds no input file .*notes.md .its name says no kind"):
        find_inputs([tmp_path])


def test_every_file_of_a_folder_is_read_or_listed(tmp_path, model):
    """Dolma's names in any case, Parquet without its suffix, and files
    that are not read named in the summary and the manifest."""
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "v1.json.gz").write_bytes(gzip.compress(jsonl(TEXTS[:10])))
    (corpus / "V2.JSONL.GZ").write_bytes(gzip.compress(jsonl(TEXTS[10:20])))
    (corpus / "x.ndjson").write_bytes(jsonl(TEXTS[20:30]))
    write_parquet(corpus / "part-00000", TEXTS[30:])
    (corpus / "notes.md").write_bytes(b"not an input")
    os.symlink(corpus / "gone", corpus / "link.txt")
    result = encode(model, corpus, "--out", tmp_path / "o")
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(tmp_path / "o")
    assert manifest["documents"] == len(TEXTS)
    assert [i["path"] for i in manifest["inputs"]] == [
        str(corpus / n) for n in ["V2.JSONL.GZ", "part-00000", "v1.json.gz", "x.ndjson"]
    ]
    assert manifest["skipped_files"] == [
        {"path": str(corpus / "link.txt"), "reason": "a link to nothing"},
        {"path": str(corpus / "notes.md"), "reason": "its name says no kind of input"},
    ]
    (warning,) = [w for w in manifest["warnings"] if "not read" in w]
    assert f"warning: {warning}" in result.stderr and "notes.md" in warning
    text = decoded(tmp_path / "o").decode()
    for document in TEXTS:
        assert document in text


def test_a_named_compressed_file_is_never_read_as_its_bytes(tmp_path, model):
    text = "\n".join(TEXTS).encode()
    (tmp_path / "blob").write_bytes(gzip.compress(text))
    (tmp_path / "v1.json.gz").write_bytes(gzip.compress(jsonl(TEXTS)))
    plain = tmp_path / "plain.txt"
    plain.write_bytes(text)
    for name, documents in [("blob", 1), ("v1.json.gz", len(TEXTS))]:
        result = encode(model, tmp_path / name, "--out", tmp_path / f"o-{name}")
        assert result.returncode == 0, result.stderr
        manifest, _ = output_of(tmp_path / f"o-{name}")
        assert manifest["documents"] == documents and manifest["replaced_bytes"] == 0
    assert decoded(tmp_path / "o-blob") == text


def test_a_small_text_file_holding_compressed_data_stops_the_run(tmp_path, model):
    """Listed by its name only, it is looked at where it is read."""
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.txt").write_bytes(b"the cat sat\n")
    (tmp_path / "in" / "b.txt").write_bytes(gzip.compress(b"the cat sat\n"))
    result = encode(model, tmp_path / "in", "--out", tmp_path / "o")
    assert result.returncode == 1
    assert f"{tmp_path / 'in' / 'b.txt'} holds gzip-compressed data" in result.stderr
    assert not (tmp_path / "o" / "manifest.json").exists()


# --- cut or damaged streams -----------------------------------------------------


def cut(data: bytes) -> bytes:
    return data[: len(data) // 2]


def damaged(data: bytes) -> bytes:
    middle = len(data) // 2
    return data[:middle] + bytes(b ^ 0x5A for b in data[middle : middle + 64]) + data[middle + 64 :]


@pytest.mark.parametrize("suffix", [".zst", ".gz", ".bz2", ".xz"])
@pytest.mark.parametrize("harm", [cut, damaged])
def test_a_cut_or_damaged_stream_is_an_error_naming_the_file(tmp_path, model, suffix, harm):
    rng = random.Random(4)
    lines = [{"text": " ".join(rng.choice(WORDS) for _ in range(30))} for _ in range(3000)]
    data = b"".join(json.dumps(line).encode() + b"\n" for line in lines)
    folder = tmp_path / "in"
    folder.mkdir()
    path = folder / f"r.jsonl{suffix}"
    if suffix == ".zst":  # with the checksum that shows damage, as zstd's command writes it
        packed = pytest.importorskip("zstandard").ZstdCompressor(write_checksum=True).compress(data)
    else:
        packed = compress(data, suffix)
    path.write_bytes(harm(packed))
    for args in ([], ["--skip-bad-records"]):
        result = encode(model, folder, "--out", tmp_path / "o", *args)
        assert result.returncode == 1, result.stderr
        assert f"{path} cannot be read as JSON Lines in {suffix[1:]} form" in result.stderr
        manifest = tmp_path / "o" / "manifest.json"
        assert not manifest.exists() or not json.loads(manifest.read_text())["complete"]


# --- what a resume may touch --------------------------------------------------------


@pytest.fixture(scope="module")
def finished(tmp_path_factory, model) -> tuple[Path, Path]:
    """A corpus and its run, of several shards."""
    root = tmp_path_factory.mktemp("finished")
    (root / "corpus").mkdir()
    (root / "corpus" / "r.jsonl").write_bytes(jsonl(records(5, 200)))
    result = encode(model, root / "corpus", "--out", root / "ids", *SMALL)
    assert result.returncode == 0, result.stderr
    return root / "corpus", root / "ids"


def test_a_shard_no_run_wrote_is_refused_not_removed(tmp_path, model, finished):
    corpus, ids = finished
    out = tmp_path / "o"
    out.mkdir()
    stray = out / "shard-00005.bin"
    stray.write_bytes((ids / "shard-00001.bin").read_bytes())
    for resume in ([], ["--resume"]):
        result = encode(model, corpus, "--out", out, *SMALL, *resume)
        assert result.returncode == 1
        assert "holds shard-00005.bin, which no run wrote there" in result.stderr
        assert sorted(os.listdir(out)) == ["shard-00005.bin"]


@pytest.mark.parametrize("how", ["unlisted", "swapped", "unlisted, old manifest"])
def test_a_resume_touches_only_what_its_manifest_lists(tmp_path, model, finished, how):
    corpus, ids = finished
    out = tmp_path / "o"
    copy_folder(ids, out)
    manifest = json.loads((out / "manifest.json").read_text())
    count = len(manifest["shards"])
    assert count > 3
    if how == "swapped":  # another shard's bytes under a listed name, of the same size
        stray = out / "shard-00001.bin"
        stray.write_bytes((out / "shard-00002.bin").read_bytes())
        message = "shard-00001.bin is not the file this run wrote"
    else:
        stray = out / f"shard-{count + 3:05d}.bin"
        stray.write_bytes((out / "shard-00000.bin").read_bytes())
        message = f"holds {stray.name}, which no run wrote there"
        if how.endswith("old manifest"):
            as_earlier_release(manifest)
            for shard in manifest["shards"]:
                del shard["fingerprints"]
            (out / "manifest.json").write_text(json.dumps(manifest))
            message += ": its manifest.json does not list it (an earlier release"
    before = {n: (out / n).read_bytes() for n in os.listdir(out)}
    result = encode(model, corpus, "--out", out, *SMALL, "--resume")
    assert result.returncode == 1 and message in result.stderr
    assert {n: (out / n).read_bytes() for n in os.listdir(out)} == before


def test_a_manifest_without_fingerprints_still_resumes(tmp_path, model, finished):
    corpus, ids = finished
    out = tmp_path / "o"
    run = start("encode", model, corpus, "--out", out, "--workers", 1, *SMALL)
    kill_after_shards(run, out, 2)
    manifest = json.loads((out / "manifest.json").read_text())
    as_earlier_release(manifest)
    for shard in manifest["shards"]:
        shard.pop("fingerprints")
    (out / "manifest.json").write_text(json.dumps(manifest))
    result = encode(model, corpus, "--out", out, *SMALL, "--resume")
    assert result.returncode == 0, result.stderr
    assert output_of(out)[1] == output_of(ids)[1]


def test_a_listed_shard_killed_before_its_rename_is_kept(tmp_path, model, finished):
    """Listed with its fingerprints before it takes its name: a resume
    finds it under its temporary name and gives it its name."""
    corpus, ids = finished
    out = tmp_path / "o"
    run = start("encode", model, corpus, "--out", out, "--workers", 1, *SMALL)
    kill_after_shards(run, out, 2)
    manifest = json.loads((out / "manifest.json").read_text())
    if manifest["complete"]:
        pytest.skip("the run ended before it was killed")
    for name in manifest["shards"][-1]["files"]:
        if (out / name).exists():  # else killed right there
            (out / name).rename(out / f"{name}.tmp")
    result = encode(model, corpus, "--out", out, *SMALL, "--resume")
    assert result.returncode == 0, result.stderr
    assert "bytes kept from the earlier run" in result.stdout
    assert output_of(out)[1] == output_of(ids)[1]


# --- rough edges --------------------------------------------------------------------


@pytest.mark.parametrize("command", ["encode", "train"])
@pytest.mark.parametrize("inside", [False, True], ids=["folder", "new subfolder"])
def test_a_folder_that_cannot_be_written_is_named(tmp_path, model, finished, command, inside):
    require_permission_bits()
    corpus, _ = finished
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    out = locked / "sub" if inside else locked
    arguments = ["encode", model, corpus] if command == "encode" else ["train", corpus]
    result = tavrel_corpus(
        *arguments,
        "--out",
        out,
        preexec_fn=drop_file_permission_override if os.geteuid() == 0 else None,
    )
    assert result.returncode == 1
    assert f"tavrel-corpus: cannot write the output folder {out}" in result.stderr
    assert "Errno" not in result.stderr and os.listdir(locked) == []


@pytest.mark.parametrize("command", ["train", "encode"])
def test_help_shows_the_input_pattern(command):
    result = tavrel_corpus(command, "--help")
    assert result.returncode == 0
    assert "{PATTERN}" not in result.stdout and "*.jsonl" in " ".join(result.stdout.split())


def test_a_missing_special_token_names_the_command_that_adds_it(tmp_path, model, finished):
    corpus, _ = finished
    result = encode(model, corpus, "--out", tmp_path / "o", "--eos", "<|endoftext|>")
    assert result.returncode == 2
    assert "add-tokens" not in result.stderr and "tavrel-corpus tokens MODEL" in result.stderr


def test_llmc_without_an_end_of_text_warns_and_records_it(tmp_path, model, finished):
    corpus, _ = finished
    result = encode(model, corpus, "--out", tmp_path / "o", "--format", "llmc")
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(tmp_path / "o")
    (warning,) = [w for w in manifest["warnings"] if "--format llmc without --eos" in w]
    assert f"tavrel-corpus: warning: {warning}" in result.stderr


def test_unknown_clusters_warn_in_the_manifest_too(tmp_path, model):
    (tmp_path / "greek.txt").write_text("αβγδεζ " * 50)
    result = encode(model, tmp_path / "greek.txt", "--out", tmp_path / "o")
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(tmp_path / "o")
    (warning,) = manifest["warnings"]
    assert "clusters the model does not know" in warning and warning in result.stderr


def test_decode_takes_a_range_from_the_end_as_its_own_argument(finished):
    _, ids = finished
    apart = tavrel_corpus("decode", ids, "--tokens", "-20:", text=False)
    joined = tavrel_corpus("decode", ids, "--tokens=-20:", text=False)
    assert apart.returncode == 0, apart.stderr
    assert apart.stdout == joined.stdout and apart.stdout


def test_bytes_not_utf8_in_a_json_line_are_replaced_as_in_text(tmp_path, model):
    """Replaced by U+FFFD and counted, as in a plain text file of the same
    bytes; escapes beside them stay what they say."""
    document = b"caf\xe9 \xe2\x82 the \xff cat"
    lines = (
        b'{"text": "caf\xe9 \xe2\x82 the \xff cat"}\n'
        b'{"\\u0074ext": "caf\xe9 \xe2\x82 the \xff cat"}\n'  # read by the Python reader
        b'{"text": "\\u00e9\xff\\ud83d\\ude00\\n"}\n'
    )
    (tmp_path / "r.jsonl").write_bytes(lines)
    (tmp_path / "t.txt").write_bytes(document)
    for name in ("r.jsonl", "t.txt"):
        result = encode(model, tmp_path / name, "--out", tmp_path / f"o-{name}")
        assert result.returncode == 0, result.stderr
    json_manifest, _ = output_of(tmp_path / "o-r.jsonl")
    text_manifest, _ = output_of(tmp_path / "o-t.txt")
    assert json_manifest["documents"] == 3 and json_manifest["skipped_records"] == 0
    assert json_manifest["replaced_bytes"] == 2 * text_manifest["replaced_bytes"] + 1
    assert text_manifest["replaced_bytes"] == 4


def test_a_killed_training_leaves_no_copy_of_its_input(tmp_path):
    rng = random.Random(6)
    block = "\n".join(" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(9000))
    data = (block * 6).encode()
    (tmp_path / "in.txt.gz").write_bytes(gzip.compress(data, 1))  # joined: it is compressed
    out = tmp_path / "m"
    run = subprocess.Popen(
        [sys.executable, "-m", "tavrel_corpus", "train", tmp_path / "in.txt.gz", "--out", out],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    log = out / "train.log"
    deadline = time.monotonic() + 120
    while not (log.exists() and log.stat().st_size) and run.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    run.send_signal(signal.SIGKILL)
    run.wait()
    time.sleep(0.5)  # the training child dies with it
    left = [p for p in out.rglob("*") if p.is_file()]
    assert all(p.stat().st_size < len(data) // 2 for p in left), left
