"""The committed Unicode tables are what their generators make of the
Unicode data: the command written atop each table, run again, gives the
same file."""

from __future__ import annotations

import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
TEXT = ROOT / "src" / "text"


@pytest.mark.parametrize(
    "table, data_file",
    [
        ("grapheme_table.inc", "auxiliary/GraphemeBreakProperty.txt"),
        ("word_table.inc", "extracted/DerivedGeneralCategory.txt"),
    ],
)
def test_regenerating_gives_the_committed_table(tmp_path, table, data_file):
    committed = (TEXT / table).read_text(encoding="utf-8")
    command = re.search(r"^// Command: (.+)$", committed, re.MULTILINE)
    assert command, "the table does not name the command that made it"
    script, *args = shlex.split(command.group(1))
    options = dict(zip(args[::2], args[1::2]))
    data = Path(options["--unicode-dir"]) / data_file
    if not data.exists():
        pytest.skip(f"no Unicode data in {options['--unicode-dir']}")
    if f"-{options['--version']}.txt" not in data.read_text(encoding="utf-8")[:200]:
        pytest.skip(f"the Unicode data there is not version {options['--version']}")
    output = tmp_path / table
    subprocess.run([sys.executable, str(ROOT / script), *args, "--output", str(output)], check=True)
    assert output.read_text(encoding="utf-8") == committed
