"""The README's quick start, run as a user runs it."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]


def quick_start() -> str:
    """The first Python block of the README's quick start."""
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Quick start") :]
    start = section.index("```python\n") + len("```python\n")
    return section[start : section.index("```", start)]


class TestReadme:
    def test_quick_start_runs(self, tmp_path):
        result = subprocess.run(
            [sys.executable, "-c", quick_start()],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        assert (tmp_path / "run" / "tokenizer").exists()

    @pytest.mark.typecheck
    def test_quick_start_type_checks(self, tmp_path):
        pytest.importorskip("mypy", reason="needs mypy")
        (tmp_path / "quick_start.py").write_text(quick_start())
        (tmp_path / "mypy.ini").write_text("[mypy]\n")
        result = subprocess.run(
            [
                sys.executable,
                "-m",
                "mypy",
                "--strict",
                "--config-file",
                "mypy.ini",
                "quick_start.py",
            ],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert result.returncode == 0, result.stdout + result.stderr
