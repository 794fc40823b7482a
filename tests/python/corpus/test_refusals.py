"""Bad input to the command: each case is refused with a clear message and
leaves the output folder as it was."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from conftest import drop_file_permission_override, model_bytes, require_permission_bits

from .helpers import (
    SMALL,
    copy_folder,
    tavrel_corpus,
)


class Setting:
    """What a bad-input case builds on; `out` is the output folder whose
    content must be the same after the refusal as before."""

    def __init__(
        self, tmp: Path, corpus: Path, model: Path, other_model: Path, reference: Path
    ) -> None:
        self.tmp, self.corpus, self.model, self.other_model = tmp, corpus, model, other_model
        self.reference, self.out = reference, tmp / "out"

    def file(self, name: str, data: bytes = b"text\n", mode: int | None = None) -> Path:
        path = self.tmp / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if mode is not None:
            path.chmod(mode)
        return path

    def earlier_run(self) -> None:
        """`out` as a copy of the reference run."""
        copy_folder(self.reference, self.out)

    def encode(self, *args: object) -> list[object]:
        return ["encode", self.model, self.corpus, "--out", self.out, *SMALL, *args]


def snapshot(folder: Path) -> dict[str, bytes] | None:
    if not folder.exists():
        return None
    return (
        {p.name: p.read_bytes() for p in folder.iterdir()}
        if folder.is_dir()
        else {"": folder.read_bytes()}
    )


def nothing(s: Setting) -> None:
    pass


# (case, what to prepare, the command's arguments, what stderr says)
BAD_INPUTS = [
    (
        "missing input",
        nothing,
        lambda s: ["encode", s.model, s.tmp / "nothing", "--out", s.out],
        "nothing: no such file or folder",
    ),
    (
        "folder without inputs",
        lambda s: s.file("f/notes.md"),
        lambda s: ["encode", s.model, s.tmp / "f", "--out", s.out],
        "holds no input file (*.txt",
    ),
    (
        "unreadable file",
        lambda s: s.file("locked.txt", mode=0),
        lambda s: ["encode", s.model, s.tmp / "locked.txt", "--out", s.out],
        "cannot read",
    ),
    (
        "not a model",
        nothing,
        lambda s: ["encode", s.corpus / "a.txt", s.corpus, "--out", s.out],
        "a.txt is not a tavrel model (the model file is damaged: ",
    ),
    (
        "untrained model",
        lambda s: s.file("empty.model", model_bytes()),
        lambda s: ["encode", s.tmp / "empty.model", s.corpus, "--out", s.out],
        "is not a trained model",
    ),
    (
        "output holds other files",
        lambda s: s.file("out/notes.txt"),
        lambda s: s.encode(),
        "holds other files than an output of tavrel-corpus encode (such as notes.txt)",
    ),
    (
        "output is a file",
        lambda s: s.file("out"),
        lambda s: s.encode(),
        "exists and is not a folder",
    ),
    (
        "unreachable scheduler",
        nothing,
        lambda s: s.encode("--scheduler", "tcp://127.0.0.1:9"),
        "the Dask scheduler at tcp://127.0.0.1:9",
    ),
    (
        "malformed scheduler",
        nothing,
        lambda s: s.encode("--scheduler", "tcp://"),
        "--scheduler 'tcp://' is not an address like tcp://HOST:PORT",
    ),
    (
        "workers and a scheduler",
        nothing,
        lambda s: s.encode("--workers", 2, "--scheduler", "tcp://127.0.0.1:9"),
        "with --scheduler the Dask cluster's workers encode: give one of the two",
    ),
    (
        "eos the model lacks",
        nothing,
        lambda s: s.encode("--eos", "<|endoftext|>"),
        "--eos '<|endoftext|>': ",
    ),
    (
        "earlier run without --resume",
        Setting.earlier_run,
        lambda s: s.encode(),
        "already holds a finished run: add --resume",
    ),
    (
        "resume with another model",
        Setting.earlier_run,
        lambda s: ["encode", s.other_model, s.corpus, "--out", s.out, *SMALL, "--resume"],
        "refusing to resume",
    ),
    (
        "resume with other options",
        Setting.earlier_run,
        lambda s: s.encode("--resume", "--piece-bytes", 1024),
        "it was encoded with other options",
    ),
    (
        "resume with other inputs",
        Setting.earlier_run,
        lambda s: ["encode", s.model, s.corpus / "a.txt", "--out", s.out, *SMALL, "--resume"],
        "its inputs differ",
    ),
    (
        "train into a folder in use",
        lambda s: s.file("out/x"),
        lambda s: ["train", s.corpus, "--out", s.out],
        "is not an empty folder",
    ),
    (
        "train from a file that is not a model",
        nothing,
        lambda s: ["train", s.corpus, "--out", s.out, "--model", s.corpus / "a.txt"],
        "is not a tavrel model",
    ),
    (
        "decode with another model",
        Setting.earlier_run,
        lambda s: ["decode", s.other_model, s.out],
        "was encoded with another model",
    ),
    (
        "decode a folder that is no output",
        nothing,
        lambda s: ["decode", s.model, s.corpus],
        "holds no manifest.json",
    ),
    (
        "decode two output folders",
        Setting.earlier_run,
        lambda s: ["decode", s.reference, s.out],
        "is an output folder, not a model: decode takes [MODEL] DIR",
    ),
    (
        "decode a model without a folder",
        nothing,
        lambda s: ["decode", s.model, "--tokens", "0:3"],
        "is a file, not an output folder: decode takes [MODEL] DIR",
    ),
    (
        "val seed without a split",
        nothing,
        lambda s: s.encode("--val-seed", 3),
        "--val-seed keys the split of --val-fraction or --val-documents",
    ),
    (
        "shuffle window without shuffle",
        nothing,
        lambda s: s.encode("--shuffle-window", 1000, "--val-fraction", 0.1),
        "--shuffle-window sizes the windows of --shuffle: give --shuffle",
    ),
    (
        "tokens written over the model read",
        lambda s: s.out.write_bytes(s.model.read_bytes()),
        lambda s: ["tokens", s.out, "--special", "<|x|>", "--out", s.tmp / "." / "out"],
        "is the model read: name a new file",
    ),
    (
        "bad token range",
        Setting.earlier_run,
        lambda s: ["decode", s.model, s.out, "--tokens", "5"],
        "--tokens takes A:B",
    ),
]


@pytest.mark.parametrize(
    "case, prepare, arguments, message", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS]
)
def test_bad_input_is_refused_and_nothing_is_written(
    tmp_path, corpus, model, other_model, reference, case, prepare, arguments, message
):
    respect_permissions = case == "unreadable file"
    if respect_permissions:
        require_permission_bits()
    setting = Setting(tmp_path, corpus, model, other_model, reference)
    prepare(setting)
    before = snapshot(setting.out)
    result = tavrel_corpus(
        *arguments(setting),
        env={**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"},
        preexec_fn=drop_file_permission_override
        if respect_permissions and os.geteuid() == 0
        else None,
    )
    assert result.returncode in (1, 2), result.stderr
    assert message in result.stderr
    assert result.stderr.rstrip().splitlines()[-1].startswith("tavrel-corpus: ")
    assert snapshot(setting.out) == before
