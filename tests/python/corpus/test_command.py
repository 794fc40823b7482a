"""The command as a whole: its version, the manifest's text, the type check
of the installed package, and the examples of README.md and the corpus
manual run as written."""

from __future__ import annotations

import json
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tavrel_corpus.io.manifest import manifest_bytes

from .helpers import (
    UNKNOWN,
    compress,
    jsonl,
    records,
    tavrel_corpus,
)

INPUT_KEYS = ("path", "size", "fingerprint", "kind", "compression", "tokens", "documents")


@pytest.mark.parametrize(
    "manifest",
    [
        {},
        {
            "inputs": [
                dict(
                    zip(
                        INPUT_KEYS,
                        ['/a/\u00e9"\\\x01\u2028\U0001f600', 5, "ab", "text", "", None, 0],
                    )
                ),
                dict(zip(INPUT_KEYS, ["/b", 4, None, "jsonl", ".zst", [0, 7], 3])),
            ],
            "shards": [{"files": ["shard-00000.bin"], "tokens": 7, "documents": 3, "size": 14}],
            "unknown_share": 1e-300,
            "complete": False,
            "next": {"input_ends": {"0": [5, 1]}},
        },
        # What orjson refuses: a path that is not UTF-8, a number past 64 bits.
        {"inputs": [dict(zip(INPUT_KEYS, ["/\udcff", 1, "ef", "text", "", None, 0]))]},
        {"tokens": 10**30},
    ],
)
def test_manifest_text_is_json_of_the_manifest(manifest):
    data = manifest_bytes(manifest)
    assert data.endswith(b"\n") and json.loads(data) == manifest


def test_version():
    result = tavrel_corpus("--version")
    assert result.returncode == 0 and result.stdout.startswith("tavrel-corpus 0.")


@pytest.mark.typecheck
def test_package_type_checks(tmp_path):
    """The installed package passes mypy --strict, typed marker included."""
    pytest.importorskip("mypy", reason="needs mypy")
    import tavrel_corpus

    package = Path(tavrel_corpus.__file__).parent
    assert (package / "py.typed").exists()
    # mypy checks files of site-packages only as a library: check a copy.
    shutil.copytree(
        package, tmp_path / "tavrel_corpus", ignore=shutil.ignore_patterns("__pycache__")
    )
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--config-file",
            "mypy.ini",
            "-p",
            "tavrel_corpus",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_manual_reading_example_runs(reference):
    """The corpus manual's example of reading the ids, in the folder above "ids"."""
    pytest.importorskip("numpy", reason="needs NumPy")
    readme = (Path(__file__).resolve().parents[3] / "docs" / "corpus.md").read_text()
    section = readme[readme.index("## Output") :]
    start = section.index("```python\n") + len("```python\n")
    code = section[start : section.index("```", start)] + (
        "assert ids.tolist() == list(read_tokens('ids'))\n"
        "assert head.tolist() == ids[:1000].tolist()\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        cwd=reference.parent,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr


def test_readme_worked_example_runs(tmp_path):
    """The README's worked example, its commands and its training loop, on a
    small folder of .jsonl.zst files."""
    pytest.importorskip("numpy", reason="needs NumPy")
    readme = (Path(__file__).resolve().parents[3] / "README.md").read_text()
    section = readme[readme.index("**Worked example**") :]
    commands = [
        line.strip().split(" ", 1)[1]
        for line in section.splitlines()
        if line.startswith("    tavrel-corpus ")
    ]
    assert len(commands) == 2
    start = section.index("```python\n") + len("```python\n")
    code = section[start : section.index("```", start)]
    data = tmp_path / "data"
    data.mkdir()
    for n in range(3):
        texts = records(n, 40) + [UNKNOWN[n] * 3]
        (data / f"part-{n}.jsonl.zst").write_bytes(compress(jsonl(texts), ".zst"))
    for command in commands:
        # The sample size is the README's; this folder is far smaller, so
        # the whole of it is taken.
        result = subprocess.run(
            [sys.executable, "-m", "tavrel_corpus", *shlex.split(command)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0, result.stderr
    manifest = json.loads((tmp_path / "shards" / "manifest.json").read_text())
    assert manifest["documents"] == 3 * 41
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
