"""encode --format datatrove: the files of datatrove's tokenizer step, byte
for byte, from the corpus command, read back by datatrove's own code."""

from __future__ import annotations

import contextlib
import io
import json
import shutil
import struct
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from tokenizer_models import UNKNOWN, train_models, training_text

from tavrel_corpus import Tokenizer, _codec
from tavrel_corpus.commands.cli import main
from tavrel_corpus.io.ds_files import metric, metric_without_humanize

EOS = "<|endoftext|>"
# Chat markers (the model has a special token for <|im_end|>, or for both),
# another special token's text, unknown clusters, a document of several
# pieces; none empty, since datatrove's JsonlReader skips empty texts, and
# all UTF-8, since it stops reading a file at a byte that is not.
TEXTS = [
    "<|im_start|>user\nthe caf\u00e9 token<|im_end|>\n<|im_start|>assistant\nmerge<|im_end|>",
    f"{UNKNOWN} merge {EOS} na\u0308ive\r\n\U0001f44b\U0001f3fd <|pad|>",
    "the",
    training_text(3000),
] + [training_text(40 + i) for i in range(40)]


@pytest.fixture(scope="module", params=["one marker", "both markers"])
def model(request, tmp_path_factory) -> Path:
    """A model with <|endoftext|>, <|pad|>, <|im_end|> and byte fallback,
    and the same with <|im_start|>: long documents are then cut."""
    folder = tmp_path_factory.mktemp("model")
    special = train_models(folder)[1]
    if request.param == "one marker":
        return special
    both = folder / "both.model"
    both.write_bytes(_codec.add_tokens(special.read_bytes(), ["<|im_start|>"], False))
    return both


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> Path:
    """TEXTS in three JSONL files, read in name order by both readers."""
    folder = tmp_path_factory.mktemp("jsonl")
    for k in range(3):
        lines = [json.dumps({"text": t}, ensure_ascii=False) + "\n" for t in TEXTS[k::3]]
        (folder / f"part-{k}.jsonl").write_text("".join(lines), encoding="utf-8")
    return folder


def step_output(corpus: Path, out: Path, model: Path, **options) -> Path:
    """JsonlReader -> TavrelDocumentTokenizer, one task, in input order."""
    pytest.importorskip("datatrove", reason="needs datatrove (pip install 'tavrel[datatrove]')")
    from datatrove.executor import LocalPipelineExecutor
    from datatrove.pipeline.readers import JsonlReader

    from tavrel_corpus.datatrove import TavrelDocumentTokenizer

    step = TavrelDocumentTokenizer(str(out), str(model), shuffle_documents=False, **options)
    LocalPipelineExecutor(
        [JsonlReader(str(corpus)), step], tasks=1, workers=1, logging_dir=str(out) + "-logs"
    ).run()
    return out


def command_output(model: Path, corpus: Path, out: Path, *options: object) -> dict:
    """Runs encode --format datatrove; its manifest."""
    argv = ["encode", str(model), str(corpus), "--out", str(out), "--format", "datatrove"]
    with contextlib.redirect_stdout(io.StringIO()):
        assert main(argv + ["--piece-bytes", "512", *map(str, options)]) == 0
    manifest: dict = json.loads((out / "manifest.json").read_text())
    return manifest


def files_of(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.name != "manifest.json"}


def documents(folder: Path, name: str) -> list[list[int]]:
    """The ids of each document of the .ds file `name`, by datatrove's readers."""
    from datatrove.pipeline.tokens.merger import load_doc_ends
    from datatrove.tools.check_dataset import load_dataset_bytes

    with open(folder / f"{name}.index", "rb") as index, open(folder / name, "rb") as ids:
        pieces = list(load_dataset_bytes(ids, load_doc_ends(index).tolist()))
    return [list(struct.unpack(f"<{len(p) // 2}H", p)) for p in pieces]


def document_ids(tok: Tokenizer, text: str, eos: int | None) -> list[int]:
    """The one rule of both paths: the chat markers the model has special
    tokens for are their ids, other special tokens' texts are text."""
    markers = {m for m in _codec.chat_markers if m in tok.special_tokens}
    ids = tok.encode(text, allowed_special=markers, disallowed_special=())
    return ids + ([] if eos is None else [eos])


@pytest.mark.parametrize("workers, eos", [(1, EOS), (2, EOS), (2, None)])
def test_the_command_writes_the_steps_files(tmp_path, model, corpus, workers, eos):
    step = step_output(corpus, tmp_path / "step", model, **({"eos_token": eos} if eos else {}))
    more = ["--eos", eos] if eos else []
    manifest = command_output(model, corpus, tmp_path / "ours", "--workers", workers, *more)
    ours = files_of(tmp_path / "ours")
    assert sorted(ours) == [
        "00000_unshuffled.ds",
        "00000_unshuffled.ds.index",
        "00000_unshuffled.ds.metadata",
    ]
    assert ours == files_of(step)
    # The ids are those of the rule, for every text: a marker kept is one id.
    tok = Tokenizer.from_file(model)
    eos_id = tok.special_tokens[eos] if eos else None
    want = [document_ids(tok, t, eos_id) for k in range(3) for t in TEXTS[k::3]]
    assert documents(step, "00000_unshuffled.ds") == want
    assert tok.special_tokens["<|im_end|>"] in want[0]
    (shard,) = manifest["shards"]
    assert shard["files"] == sorted(ours) and shard["size"] == len(ours["00000_unshuffled.ds"])
    assert manifest["options"]["tokenizer_name_or_path"] == str(model)


def test_shards_of_whole_documents_merge_as_the_steps_file(tmp_path, model, corpus):
    """Shards end at the first document end past --shard-tokens (as the
    step's files of max_tokens_per_file do); each is the file of a task,
    and datatrove's merger makes of them what it makes of the step's one
    file."""
    from datatrove.pipeline.tokens import DocumentTokenizerMerger

    step = step_output(corpus, tmp_path / "step", model, eos_token=EOS)
    cap = 700
    manifest = command_output(
        model, corpus, tmp_path / "ours", "--eos", EOS, "--shard-tokens", cap, "--workers", 2
    )
    assert len(manifest["shards"]) > 3
    whole = documents(step, "00000_unshuffled.ds")
    joined = []
    for k, shard in enumerate(manifest["shards"]):
        name = f"{k:05d}_unshuffled.ds"
        assert shard["files"] == [name, f"{name}.index", f"{name}.metadata"]
        docs = documents(tmp_path / "ours", name)
        tokens = sum(map(len, docs))
        assert tokens == shard["tokens"] and len(docs) == shard["documents"]
        if shard is not manifest["shards"][-1]:
            assert tokens > cap and tokens - len(docs[-1]) <= cap
        metadata = (tmp_path / "ours" / f"{name}.metadata").read_text()
        assert metadata == f"{model}|2\n{tokens}\n{metric(tokens)}"
        joined += docs
    assert joined == whole
    for folder in (step, tmp_path / "ours"):
        DocumentTokenizerMerger(
            str(folder), str(folder) + "-merged", "all", shuffle=False, progress=False
        ).run()
    assert files_of(Path(str(step) + "-merged")) == files_of(tmp_path / "ours-merged")


def test_a_resume_never_names_another_model_in_the_metadata(tmp_path, model, corpus, capsys):
    """The metadata's bytes hold the model's path: a resume with the same
    model at another path is refused, the files left as they were."""
    out = tmp_path / "ours"
    command_output(model, corpus, out, "--shard-tokens", 700, "--workers", 1)
    before = files_of(out)
    moved = tmp_path / "moved.model"
    shutil.copy(model, moved)
    argv = ["encode", str(moved), str(corpus), "--out", str(out), "--format", "datatrove"]
    assert main(argv + ["--piece-bytes", "512", "--shard-tokens", "700", "--resume"]) != 0
    assert "other options" in capsys.readouterr().err
    assert files_of(out) == before


@pytest.mark.parametrize(
    "count",
    [0, 1, 9, 12, 999, 1000, 1234, 9994, 9995, 99949, 99950, 999499, 999500, 10**6, 10**12 - 1]
    + [10**30 - 1, 10**31, 10**32 + 5],
)
def test_metadata_counts_are_written_as_humanize_writes_them(count):
    humanize = pytest.importorskip("humanize")
    assert metric(count) == humanize.metric(count, unit="T")
    if humanize.__version__.startswith("4.16."):
        assert metric_without_humanize(count) == humanize.metric(count, unit="T")


def _humanize_version() -> str:
    try:
        import humanize
    except ImportError:
        return ""
    return str(humanize.__version__)


# The port follows humanize 4.16, whose rounding later releases changed
# ("100.0 kT" for 99,950 became "100 kT").
@pytest.mark.skipif(
    not _humanize_version().startswith("4.16."), reason="the port follows humanize 4.16"
)
@settings(max_examples=400, deadline=None)
@given(st.integers(0, 10**32))
def test_metadata_counts_match_humanize_everywhere(count):
    import humanize

    assert metric_without_humanize(count) == humanize.metric(count, unit="T")
