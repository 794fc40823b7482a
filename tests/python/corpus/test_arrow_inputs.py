"""Hugging Face datasets and Arrow IPC files as inputs of the corpus command:
folders written by `save_to_disk`, plain `.arrow` files of both layouts,
their bad rows and damaged files, and a killed run resumed; the ids are those
of the same documents given as JSON Lines."""

from __future__ import annotations

import gzip
import json
import subprocess
import sys
from pathlib import Path

import pytest

from tavrel_corpus import Tokenizer
from tavrel_corpus.io.inputs import find_inputs

from . import test_data_path
from .helpers import (
    SMALL,
    jsonl,
    kill_after_shards,
    output_of,
    records,
    start,
    string_array,
    tavrel_corpus,
)

# A model trained by the command, the fixture of the data path's tests.
model = test_data_path.model
datasets = pytest.importorskip("datasets", reason="needs datasets")
pyarrow = pytest.importorskip("pyarrow", reason="needs pyarrow")
ipc = pytest.importorskip("pyarrow.ipc", reason="needs pyarrow")

# Some documents longer than a piece, an empty one, and text the model
# has not seen.
TEXTS = records(5, 60) + ["", "schön 日本 \U0001f44b\U0001f3fd", "αβγ"]


def write_arrow(path: Path, table, layout: str, batch_rows: int = 7) -> None:  # type: ignore[no-untyped-def]
    """`table` as an Arrow IPC file of `layout` ("file" or "stream"), in
    record batches of `batch_rows` rows."""
    opener = ipc.new_file if layout == "file" else ipc.new_stream
    with opener(str(path), table.schema) as writer:
        for batch in table.to_batches(max_chunksize=batch_rows):
            writer.write_batch(batch)


def table_of(texts: list) -> object:  # type: ignore[type-arg]
    return pyarrow.table({"id": list(range(len(texts))), "text": texts})


def save_dataset(folder: Path, texts: list[str], shards: int = 3) -> list[str]:
    """`texts` saved by datasets in `shards` files, whose order state.json
    then reverses; the texts in the order datasets itself loads them."""
    datasets.Dataset.from_dict({"id": list(range(len(texts))), "text": texts}).save_to_disk(
        str(folder), num_shards=shards
    )
    state = json.loads((folder / "state.json").read_text())
    state["_data_files"].reverse()
    (folder / "state.json").write_text(json.dumps(state))
    return list(datasets.load_from_disk(str(folder))["text"])


def make_form(root: Path, form: str) -> tuple[Path, list[str]]:
    """An input of `form` holding TEXTS, and its documents in order."""
    if form == "save_to_disk":
        return root / "ds", save_dataset(root / "ds", TEXTS)
    if form == "split of a DatasetDict":
        whole = datasets.Dataset.from_dict({"text": TEXTS})
        split = datasets.DatasetDict({"test": whole.select(range(5)), "train": whole})
        split.save_to_disk(str(root / "dd"))
        return root / "dd" / "train", TEXTS
    layout, named = form.split()
    folder = root / "in"
    folder.mkdir()
    # Unnamed: in a folder, found by its content alone.
    write_arrow(
        folder / ("part.arrow" if named == "named" else "part-00000"), table_of(TEXTS), layout
    )
    return folder, TEXTS


FORMS = [
    "save_to_disk",
    "split of a DatasetDict",
    "file named",
    "stream named",
    "file unnamed",
    "stream unnamed",
]


@pytest.mark.parametrize("form", FORMS)
def test_arrow_inputs_give_the_ids_of_the_same_json_lines(tmp_path, model, form):
    source, texts = make_form(tmp_path, form)
    (tmp_path / "same.jsonl").write_bytes(jsonl(texts))
    expected = tavrel_corpus(
        "encode", model, tmp_path / "same.jsonl", "--out", tmp_path / "j", *SMALL
    )
    assert expected.returncode == 0, expected.stderr
    reference = output_of(tmp_path / "j")
    for workers in (1, 2):
        out = tmp_path / f"o{workers}"
        result = tavrel_corpus("encode", model, source, "--out", out, "--workers", workers, *SMALL)
        assert result.returncode == 0, result.stderr
        manifest, ids = output_of(out)
        assert ids == reference[1]
        assert manifest["documents"] == len(texts) and not manifest["skipped_files"]
        assert {i["kind"] for i in manifest["inputs"]} == {"arrow"}
    if form == "save_to_disk":
        # In state.json's order, each with its own documents and ids.
        state = json.loads((source / "state.json").read_text())
        files = [str(source / f["filename"]) for f in state["_data_files"]]
        assert [i["path"] for i in manifest["inputs"]] == files
        rows = [datasets.Dataset.from_file(f).num_rows for f in files]
        assert [i["documents"] for i in manifest["inputs"]] == rows
        assert manifest["inputs"][-1]["tokens"][1] == manifest["tokens"]


def test_train_reads_a_saved_dataset_as_its_json_lines(tmp_path):
    texts = save_dataset(tmp_path / "ds", TEXTS * 3)
    (tmp_path / "same.jsonl").write_bytes(jsonl(texts))
    models = []
    for name, source in [("a", tmp_path / "ds"), ("j", tmp_path / "same.jsonl")]:
        result = tavrel_corpus("train", source, "--out", tmp_path / name)
        assert result.returncode == 0, result.stderr
        # The model's identity, whatever the order of its file's entries.
        models.append(Tokenizer.from_file(tmp_path / name / "tokenizer").sha256)
    assert models[0] == models[1]


@pytest.mark.parametrize("where", ["named", "inside a folder"])
@pytest.mark.parametrize("command", ["encode", "train"])
def test_a_dataset_dict_is_refused_naming_its_splits(tmp_path, model, where, command):
    whole = datasets.Dataset.from_dict({"text": TEXTS})
    datasets.DatasetDict({"train": whole, "validation": whole.select(range(3))}).save_to_disk(
        str(tmp_path / "c" / "dd")
    )
    (tmp_path / "c" / "a.txt").write_text("the cat")
    source = tmp_path / "c" / "dd" if where == "named" else tmp_path / "c"
    args = ("encode", model) if command == "encode" else ("train",)
    result = tavrel_corpus(*args, source, "--out", tmp_path / "o")
    assert result.returncode == 1
    assert f"{tmp_path / 'c' / 'dd'} is a DatasetDict" in result.stderr
    assert (
        "train, validation" in result.stderr
        and str(tmp_path / "c" / "dd" / "train") in result.stderr
    )
    assert not (tmp_path / "o").exists() or not any((tmp_path / "o").iterdir())


def test_a_saved_dataset_reads_its_files_and_lists_what_else_it_holds(tmp_path):
    """The description files are neither read as JSON Lines nor skipped;
    a stray file is skipped with why, even one of an input kind."""
    save_dataset(tmp_path / "ds", TEXTS, shards=2)
    (tmp_path / "ds" / "notes.txt").write_text("not of the dataset")
    write_arrow(tmp_path / "ds" / "old.arrow", table_of(["x"]), "stream")
    skipped: list = []
    found = find_inputs([tmp_path], skipped=skipped)
    assert [Path(i.path).name for i in found] == [
        "data-00001-of-00002.arrow",
        "data-00000-of-00002.arrow",
    ]
    assert sorted(Path(s.path).name for s in skipped) == ["notes.txt", "old.arrow"]
    assert all("not a file of the dataset saved in" in s.reason for s in skipped)


@pytest.mark.parametrize(
    "case, change, message",
    [
        (
            "a file it lists is gone",
            lambda ds: (ds / "data-00000-of-00002.arrow").unlink(),
            "which",
        ),
        ("not JSON", lambda ds: (ds / "state.json").write_text("{"), "state.json cannot be read"),
        ("no list of files", lambda ds: (ds / "state.json").write_text("{}"), "does not list"),
        (
            "a path, not a name",
            lambda ds: (ds / "state.json").write_text(
                json.dumps({"_data_files": [{"filename": "../x"}]})
            ),
            "not a file name",
        ),
    ],
)
def test_a_state_that_does_not_say_stops_the_run(tmp_path, case, change, message):
    save_dataset(tmp_path / "ds", TEXTS, shards=2)
    change(tmp_path / "ds")
    with pytest.raises(Exception, match=message):
        find_inputs([tmp_path / "ds"])


def test_a_saved_dataset_of_no_rows_is_no_input(tmp_path, model):
    datasets.Dataset.from_dict({"text": []}).save_to_disk(str(tmp_path / "c" / "empty"))
    (tmp_path / "c" / "a.txt").write_text("the cat")
    result = tavrel_corpus("encode", model, tmp_path / "c", "--out", tmp_path / "o")
    assert result.returncode == 0, result.stderr
    manifest, _ = output_of(tmp_path / "o")
    assert [i["path"] for i in manifest["inputs"]] == [str(tmp_path / "c" / "a.txt")]
    assert not manifest["skipped_files"]
    refused = tavrel_corpus("encode", model, tmp_path / "c" / "empty", "--out", tmp_path / "e")
    assert refused.returncode == 1 and "holds no input file" in refused.stderr


def arrow_bytes(layout: str) -> bytes:
    sink = pyarrow.BufferOutputStream()
    opener = ipc.new_file if layout == "file" else ipc.new_stream
    table = table_of(["a", "b"])
    with opener(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


# (name, content, kind found or why skipped), in a folder
KINDS = [
    ("part-1", arrow_bytes("file"), ("arrow", "")),
    ("part-2", arrow_bytes("stream"), ("arrow", "")),
    ("a.txt", arrow_bytes("file"), ("arrow", "")),  # its magic at both ends decides
    ("b.txt", arrow_bytes("stream"), ("text", "")),  # a stream's start does not
    ("c.jsonl", b"\xff\xff\xff\xff\x08\x00\x00\x00 ill-formed", ("jsonl", "")),
    ("d.ARROW", b"anything", ("arrow", "")),  # the reader says what it is not
    ("e.arrow", gzip.compress(arrow_bytes("stream")), "decompress the Arrow file"),
    ("f.arrow.gz", gzip.compress(arrow_bytes("stream")), "its name says no kind"),
    ("g", b"\xff\xff\xff\xff\x07\x00\x00\x00 no metadata length", "its name says no kind"),
]


@pytest.mark.parametrize("name, content, expected", KINDS, ids=[k[0] for k in KINDS])
def test_an_arrow_file_is_known_by_its_content(tmp_path, name, content, expected):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / name).write_bytes(content)
    (tmp_path / "in" / "~.txt").write_bytes(b"words")
    skipped: list = []
    found = find_inputs([tmp_path / "in"], skipped=skipped)
    kinds = [(i.kind, i.compression) for i in found]
    if isinstance(expected, tuple):
        assert kinds == [expected, ("text", "")] and not skipped
    else:
        assert kinds == [("text", "")] and expected in skipped[0].reason


def cut_between_batches(path: Path) -> None:
    """Ends a stream after its second message (a whole record batch), as a
    copy stopped there leaves it."""
    with pyarrow.OSFile(str(path)) as source:
        reader = ipc.open_stream(source)
        reader.read_next_batch()
        end = source.tell()
    path.write_bytes(path.read_bytes()[:end])


def damaged(layout: str, harm):  # type: ignore[no-untyped-def]
    def make(path: Path) -> None:
        write_arrow(path, table_of(TEXTS), layout)
        harm(path)

    return make


def halve(path: Path) -> None:
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def scramble_metadata(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[8:40] = bytes(b ^ 0x5A for b in data[8:40])
    path.write_bytes(bytes(data))


# (case, how the file is made, the message, a bad record that can be skipped)
BAD = [
    (
        "null row",
        lambda p: write_arrow(p, table_of(["a", "b", None, "c"]), "stream"),
        "row 3: field 'text' is null",
        True,
    ),
    (
        "null row of a file",
        lambda p: write_arrow(p, table_of(["a"] * 9 + [None]), "file", batch_rows=4),
        "row 10: field 'text' is null",
        True,
    ),
    (
        "row not UTF-8",
        lambda p: write_arrow(p, pyarrow.table({"text": string_array([b"a", b"b\xff"])}), "stream"),
        "row 2: field 'text' is not UTF-8",
        True,
    ),
    (
        "not strings",
        lambda p: write_arrow(p, pyarrow.table({"text": [1, 2]}), "stream"),
        "column 'text' holds int64",
        False,
    ),
    (
        "no such column",
        lambda p: write_arrow(p, pyarrow.table({"body": ["a"]}), "file"),
        "has no column 'text'",
        False,
    ),
    ("stream cut short", damaged("stream", halve), "cannot be read as an Arrow IPC file", False),
    ("file cut short", damaged("file", halve), "cannot be read as an Arrow IPC file", False),
    ("cut between batches", damaged("stream", cut_between_batches), "end-of-stream marker", False),
    (
        "metadata damaged",
        damaged("stream", scramble_metadata),
        "cannot be read as an Arrow IPC file",
        False,
    ),
]


@pytest.mark.parametrize("case, make, message, skippable", BAD, ids=[b[0] for b in BAD])
def test_bad_rows_and_damaged_files_stop_with_their_place(
    tmp_path, model, case, make, message, skippable
):
    path = tmp_path / "in" / "p.arrow"
    path.parent.mkdir()
    make(path)
    result = tavrel_corpus("encode", model, path.parent, "--out", tmp_path / "o")
    assert result.returncode == 1, result.stderr
    assert message in result.stderr and str(path) in result.stderr
    skipping = tavrel_corpus(
        "encode", model, path.parent, "--out", tmp_path / "s", "--skip-bad-records"
    )
    if skippable:
        assert skipping.returncode == 0, skipping.stderr
        manifest, _ = output_of(tmp_path / "s")
        assert manifest["skipped_records"] == 1
    else:
        assert skipping.returncode == 1 and message in skipping.stderr


@pytest.mark.parametrize(
    "kind",
    [
        "dictionary",
        pytest.param(
            "string_view",
            marks=pytest.mark.skipif(not hasattr(pyarrow, "string_view"), reason="Arrow < 16"),
        ),
    ],
)
def test_other_string_columns_are_read_as_their_strings(tmp_path, model, kind):
    texts = TEXTS[:20] + [None]
    column = pyarrow.array(texts)
    column = (
        column.dictionary_encode() if kind == "dictionary" else column.cast(pyarrow.string_view())
    )
    write_arrow(tmp_path / "p.arrow", pyarrow.table({"text": column}), "stream")
    (tmp_path / "p.jsonl").write_bytes(jsonl(texts[:-1]))
    for name in ("p.arrow", "p.jsonl"):
        result = tavrel_corpus(
            "encode",
            model,
            tmp_path / name,
            "--out",
            tmp_path / name.replace(".", "-"),
            "--skip-bad-records",
        )
        assert result.returncode == 0, result.stderr
    assert output_of(tmp_path / "p-arrow")[1] == output_of(tmp_path / "p-jsonl")[1]


def test_killed_then_resumed_gives_the_same_bytes(tmp_path, model):
    save_dataset(tmp_path / "ds", records(8, 400), shards=4)
    args = ("encode", model, tmp_path / "ds", *SMALL, "--workers", 2)
    expected = tavrel_corpus(*args, "--out", tmp_path / "whole")
    assert expected.returncode == 0, expected.stderr
    out = tmp_path / "o"
    run = start(*args, "--out", out)
    kill_after_shards(run, out, len(output_of(tmp_path / "whole")[0]["shards"]) // 2)
    result = tavrel_corpus(*args, "--out", out, "--resume")
    assert result.returncode == 0, result.stderr
    assert output_of(out) == output_of(tmp_path / "whole")
    # A data file changed since is refused by its fingerprint.
    first = json.loads((tmp_path / "ds" / "state.json").read_text())["_data_files"][0]["filename"]
    data = bytearray((tmp_path / "ds" / first).read_bytes())
    data[-100] ^= 1
    (tmp_path / "ds" / first).write_bytes(bytes(data))
    refused = tavrel_corpus(*args, "--out", out, "--resume")
    assert refused.returncode == 1 and "its inputs differ" in refused.stderr


def test_manual_datasets_map_example_runs(tmp_path, model):
    """The manual's example of tokenizing a small corpus with datasets.map,
    in two processes."""
    manual = (Path(__file__).resolve().parents[3] / "docs" / "corpus.md").read_text()
    section = manual[manual.index("## Small corpora") :]
    begin = section.index("```python\n") + len("```python\n")
    code = section[begin : section.index("```", begin)]
    save_dataset(tmp_path / "corpus", TEXTS, shards=2)
    (tmp_path / "model").mkdir()
    (tmp_path / "model" / "tokenizer").write_bytes(model.read_bytes())
    check = (
        "\nfrom tavrel_corpus import Tokenizer as _T\n"
        "_tok = _T.from_file('model/tokenizer')\n"
        "assert ds['ids'] == [_tok.encode_ordinary(t) for t in ds['text']]\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code + check],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
