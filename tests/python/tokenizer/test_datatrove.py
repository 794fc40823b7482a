"""tavrel_corpus.datatrove: the step in real datatrove pipelines, its files
read back by datatrove's own merger and readers."""

from __future__ import annotations

import hashlib
import json
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest
from tokenizer_models import UNKNOWN, train_models, training_text

pytest.importorskip("datatrove", reason="needs datatrove (pip install 'tavrel[datatrove]')")

import dill
import fsspec
from datatrove.data import Document
from datatrove.executor import LocalPipelineExecutor
from datatrove.pipeline.readers import JsonlReader
from datatrove.pipeline.tokens import DocumentTokenizerMerger
from datatrove.pipeline.tokens.merger import get_data_reader, load_doc_ends
from datatrove.tools.check_dataset import load_dataset_bytes

from tavrel_corpus import Tokenizer, _codec
from tavrel_corpus.datatrove import TavrelDocumentTokenizer

EOS = "<|endoftext|>"
# Special tokens' texts, chat markers, unknown clusters and a long text
# (JsonlReader skips empty texts and lone surrogates: see
# test_documents_the_reader_skips).
TEXTS = [
    "<|im_start|>user\nthe caf\u00e9 token<|im_end|>\n",
    f"{UNKNOWN} merge {EOS} na\u0308ive\r\n\U0001f44b\U0001f3fd <|pad|>",
    "the",
    training_text(3000),
] + [training_text(40 + i) for i in range(30)]
TASKS = 3


@pytest.fixture(scope="module")
def model(tmp_path_factory) -> Path:
    """A model with <|endoftext|>, <|pad|>, <|im_end|> and byte fallback."""
    return train_models(tmp_path_factory.mktemp("datatrove-model"))[1]


@pytest.fixture(scope="module")
def tok(model) -> Tokenizer:
    return Tokenizer.from_file(model)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, tok) -> Path:
    """Four JSONL files of TEXTS, some with a no_loss_range: to the end of
    the text, inside a token, or on token edges."""
    folder = tmp_path_factory.mktemp("jsonl")
    for k in range(4):
        with open(folder / f"part-{k}.jsonl", "w", encoding="utf-8") as f:
            for i, text in enumerate(TEXTS[k::4]):
                record: dict[str, object] = {"text": text}
                spans = tok.encode_with_offsets(text)[1]
                if i in (1, 2) and len(spans) > 6:
                    record["no_loss_ranges"] = [
                        [[3, len(text)], [spans[1][1], spans[4][1]]][k % 2]
                        if i == 1
                        else [spans[2][0] + 1, spans[5][1] - 1]
                    ]
                f.write(json.dumps(record) + "\n")
    return folder


def task_documents(corpus: Path, rank: int) -> list:
    """The documents the reader gives task `rank`, in order."""
    return list(JsonlReader(str(corpus)).run(rank=rank, world_size=TASKS))


def run(corpus: Path, out: Path, model=None, *, step=None, logs=None, **options) -> None:
    """JsonlReader -> the step (or one made of `model` and `options`)."""
    step = step or TavrelDocumentTokenizer(str(out), str(model), **options)
    LocalPipelineExecutor(
        [JsonlReader(str(corpus)), step],
        tasks=TASKS,
        workers=1,
        logging_dir=str(logs or out.parent / f"{out.name}-logs"),
    ).run()


def documents(folder: Path, name: str) -> list[list[int]]:
    """The ids of each document of the .ds file `name`, by datatrove's readers."""
    ends = load_doc_ends(open(folder / f"{name}.index", "rb")).tolist()
    pieces = list(load_dataset_bytes(open(folder / name, "rb"), ends))  # checks the sizes
    return [list(struct.unpack(f"<{len(p) // 2}H", p)) for p in pieces]


def markers(tok: Tokenizer) -> set[str]:
    """The chat markers among the model's special tokens: written as their ids."""
    return {m for m in _codec.chat_markers if m in tok.special_tokens}


def expected(tok: Tokenizer, docs, eos: int | None) -> list[list[int]]:
    return [
        tok.encode(d.text, allowed_special=markers(tok), disallowed_special=())
        + ([] if eos is None else [eos])
        for d in docs
    ]


@pytest.mark.parametrize(
    "eos, encoding, threads",
    [(EOS, "learned", 1), (None, "learned", 1), (EOS, "exact", 1), (EOS, "learned", 3)],
)
def test_each_document_gets_the_tokenizers_ids(tmp_path, model, corpus, eos, encoding, threads):
    run(
        corpus,
        tmp_path / "out",
        model,
        eos_token=eos,
        shuffle_documents=False,
        encoding=encoding,
        num_threads=threads,
    )
    tok = Tokenizer.from_file(model, encoding=encoding)
    eos_id = tok.special_tokens[EOS] if eos else None
    merged: list[list[int]] = []
    for rank in range(TASKS):
        docs = task_documents(corpus, rank)
        got = documents(tmp_path / "out", f"{rank:05d}_unshuffled.ds")
        want = expected(tok, docs, eos_id)
        assert got == want
        # As in the corpus command, a chat marker the model has a special
        # token for is its id, the texts of other special tokens are text.
        im_end, endoftext = tok.special_tokens["<|im_end|>"], tok.special_tokens[EOS]
        for d, ids in zip(docs, got):
            body = ids[: len(ids) - (eos is not None)]
            assert body.count(im_end) == d.text.count("<|im_end|>") and endoftext not in body
        meta = (tmp_path / "out" / f"{rank:05d}_unshuffled.ds.metadata").read_text().split("\n")
        assert meta[:2] == [f"{model}|2", str(sum(map(len, want)))]
        merged += want
    # datatrove's merger joins the task files into one, in order.
    DocumentTokenizerMerger(
        str(tmp_path / "out"), str(tmp_path / "merged"), "all", shuffle=False, progress=False
    ).run()
    assert documents(tmp_path / "merged", "000_all.ds") == merged


@pytest.mark.parametrize("eos", [EOS, None])
def test_documents_the_reader_skips(tmp_path, model, tok, eos):
    """Empty texts and lone surrogates, from a list of documents (datatrove
    pipelines may start with one)."""
    texts = ["", "half \ud800 a surrogate", "\udfff", "", "the end"]
    docs = [Document(text=t, id=str(i)) for i, t in enumerate(texts)]
    LocalPipelineExecutor(
        [
            docs,
            TavrelDocumentTokenizer(
                str(tmp_path / "out"), model, eos_token=eos, shuffle_documents=False
            ),
        ],
        logging_dir=str(tmp_path / "logs"),
    ).run()
    eos_id = tok.special_tokens[EOS] if eos else None
    assert documents(tmp_path / "out", "00000_unshuffled.ds") == expected(tok, docs, eos_id)
    assert tok.decode(expected(tok, docs, None)[1]) == "half \ufffd a surrogate"


def test_shuffled_files_hold_the_same_documents(tmp_path, model, tok, corpus):
    options = dict(eos_token=EOS, seed=5, max_tokens_per_file=900)
    run(corpus, tmp_path / "out", model, **options)
    eos_id = tok.special_tokens[EOS]
    files = sorted(p.name for p in (tmp_path / "out").glob("*.ds"))
    assert all("_doc_shuffled" in f for f in files) and len(files) > TASKS
    got = [doc for f in files for doc in documents(tmp_path / "out", f)]
    want = [d for r in range(TASKS) for d in expected(tok, task_documents(corpus, r), eos_id)]
    assert sorted(got) == sorted(want) and got != want
    DocumentTokenizerMerger(
        str(tmp_path / "out"), str(tmp_path / "merged"), "all", seed=1, progress=False
    ).run()
    assert sorted(documents(tmp_path / "merged", "000_all.ds")) == sorted(want)
    # The same seed gives the same files.
    run(corpus, tmp_path / "again", model, **options)
    for f in files:
        assert (tmp_path / "again" / f).read_bytes() == (tmp_path / "out" / f).read_bytes()


def test_loss_masks_follow_no_loss_ranges(tmp_path, model, tok, corpus):
    run(
        corpus,
        tmp_path / "out",
        model,
        eos_token=EOS,
        save_loss_metadata=True,
        shuffle_documents=False,
    )
    checked = 0
    for rank in range(TASKS):
        name = f"{rank:05d}_unshuffled.ds"
        got = documents(tmp_path / "out", name)
        ends = load_doc_ends(open(tmp_path / "out" / f"{name}.index", "rb"))
        losses = list(get_data_reader(open(tmp_path / "out" / f"{name}.loss", "rb"), ends))
        for doc, ids, loss in zip(task_documents(corpus, rank), got, losses):
            full, spans = tok.encode_with_offsets(doc.text, allowed_special=markers(tok))
            full.append(tok.special_tokens[EOS])
            ranges = doc.metadata.get("no_loss_ranges")
            if not ranges:
                assert ids == full and loss == b"\x01" * len(full)
                continue
            checked += 1
            ((start, end),) = ranges
            if end >= len(doc.text):
                # A range to the end drops the document's ids from its first token on.
                first = next(i for i, (_, e) in enumerate(spans) if e > start)
                assert ids == full[:first] and loss == b"\x01" * first
            else:
                # A token is masked when it ends inside (start, end].
                assert ids == full
                assert loss == bytes(not start < e <= end for _, e in spans) + b"\x01"
    assert checked >= 6


def test_relaunch_skips_completed_tasks(tmp_path, model, corpus):
    out, logs = tmp_path / "out", tmp_path / "logs"
    options = dict(eos_token=EOS, seed=3)
    run(corpus, out, model, logs=logs, **options)
    first = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in out.iterdir()}
    assert sorted(p.name for p in (logs / "completions").iterdir()) == ["00000", "00001", "00002"]
    # All complete: nothing runs. Task 1 unmarked and its files gone: only it runs again.
    run(corpus, out, model, logs=logs, **options)
    assert {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in out.iterdir()} == first
    (logs / "completions" / "00001").unlink()
    for p in out.glob("00001_*"):
        p.unlink()
    run(corpus, out, model, logs=logs, **options)
    again = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in out.iterdir()}
    assert again.keys() == first.keys()
    for name, (data, mtime) in again.items():
        assert data == first[name][0]
        assert (mtime == first[name][1]) == (not name.startswith("00001_")), name


def test_the_step_carries_its_model(tmp_path, model, tok, corpus):
    """Pickled as the Slurm executor ships it (dill), the step needs no
    model file in its tasks; a model read through fsspec names its URL."""
    with fsspec.open("memory://models/tokenizer", "wb") as f:
        f.write(model.read_bytes())
    step = TavrelDocumentTokenizer(
        str(tmp_path / "out"),
        "memory://models/tokenizer",
        eos_token=EOS,
        shuffle_documents=False,
        model_sha256=tok.sha256,
    )
    fsspec.filesystem("memory").rm("/models/tokenizer")
    run(corpus, tmp_path / "out", step=dill.loads(dill.dumps(step, fmode=dill.CONTENTS_FMODE)))
    docs = task_documents(corpus, 1)
    assert documents(tmp_path / "out", "00001_unshuffled.ds") == expected(
        tok, docs, tok.special_tokens[EOS]
    )
    meta = (tmp_path / "out" / "00001_unshuffled.ds.metadata").read_text()
    assert meta.startswith("memory://models/tokenizer|2\n")


def test_keywords_are_those_of_document_tokenizer():
    """Every keyword of the installed DocumentTokenizer, in its order, with
    its default."""
    import inspect

    from datatrove.pipeline.tokens import DocumentTokenizer

    theirs = list(inspect.signature(DocumentTokenizer.__init__).parameters.values())
    ours = list(inspect.signature(TavrelDocumentTokenizer.__init__).parameters.values())
    assert [(p.name, p.default, p.kind) for p in ours[: len(theirs)]] == [
        (p.name, p.default, p.kind) for p in theirs
    ]
    assert all(p.kind is p.KEYWORD_ONLY for p in ours[len(theirs) :])


@pytest.mark.parametrize(
    "case, error, words",
    [
        ("missing", FileNotFoundError, "no tavrel model file at"),
        ("folder", FileNotFoundError, "no tavrel model file at"),
        ("hf-name", FileNotFoundError, "no tavrel model file at gpt2"),
        ("damaged", ValueError, "damaged"),
        ("sha256", ValueError, "damaged or another model"),
        ("eos", ValueError, "is not a special token of the model"),
    ],
)
def test_bad_models_are_refused_when_the_step_is_made(tmp_path, model, case, error, words):
    (tmp_path / "hf.json").write_text('{"version": "1.0", "model": {"type": "BPE"}}')
    path, options = {
        "missing": (tmp_path / "nothing", {}),
        "folder": (tmp_path, {}),
        "hf-name": ("gpt2", {}),
        "damaged": (tmp_path / "hf.json", {}),
        "sha256": (model, {"model_sha256": hashlib.sha256(b"another").hexdigest()}),
        "eos": (model, {"eos_token": "<|eot|>"}),
    }[case]
    with pytest.raises(error, match=words) as caught:
        TavrelDocumentTokenizer(str(tmp_path / "out"), path, **options)
    assert str(path) in str(caught.value)
    assert not (tmp_path / "out").exists()


@pytest.mark.slow
@pytest.mark.parametrize("manual", ["README.md", "docs/datatrove.md"])
def test_manual_examples_run(tmp_path, model, tok, corpus, manual):
    """The first datatrove example of each manual, in a folder holding data/
    and model/tokenizer, with the executors' own worker processes."""
    text = (Path(__file__).resolve().parents[3] / manual).read_text()
    start = text.index("```python\n", text.index("from tavrel_corpus.datatrove") - 200) + len(
        "```python\n"
    )
    code = text[start : text.index("```", start)]
    assert "TavrelDocumentTokenizer(" in code
    shutil.copytree(corpus, tmp_path / "data")
    (tmp_path / "model").mkdir()
    shutil.copy(model, tmp_path / "model" / "tokenizer")
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr[-3000:]
    eos_id = tok.special_tokens[EOS]
    want = sorted(expected(tok, [Document(text=t, id="") for t in TEXTS], eos_id))
    folder = tmp_path / ("merged" if "merged/" in code else "tokens")
    got = [d for f in sorted(folder.glob("*.ds")) for d in documents(folder, f.name)]
    assert sorted(got) == want
