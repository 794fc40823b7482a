"""Checks an installed tavrel wheel from outside the source tree.

Run by scripts/wheels.sh with the interpreter of a fresh virtual environment
into which only the wheel and mypy were installed, from an empty folder:

    python -I check_wheel.py WHEEL

Imports every top-level module the wheel holds, trains a small text,
encodes and decodes with the result, and has mypy check a typed script
against the installed stubs. Prints one line per check; exits non-zero on the
first failure.
"""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

SCRIPT = """\
import tavrel

model: tavrel.Data = tavrel.load_from_file("empty.model")
model.train("corpus.txt", False, "train.log")
ids: list[int] = model.encode("the cat sat on the mat")
text: str = model.decode(ids)
"""


def top_level_modules(wheel: Path) -> list[str]:
    """The importable names the wheel installs: packages and modules at the
    top of its tree, stub-only packages and metadata left out."""
    names = set()
    with zipfile.ZipFile(wheel) as archive:
        for entry in archive.namelist():
            top = entry.split("/", 1)[0]
            if top.endswith((".dist-info", ".data", ".libs", "-stubs")) or top.endswith(".pyi"):
                continue
            names.add(top.split(".", 1)[0])
    return sorted(names)


def check(label: str, ok: bool, detail: str = "") -> None:
    print(f"  {'ok' if ok else 'FAILED'}: {label}{': ' + detail if detail else ''}", flush=True)
    if not ok:
        sys.exit(1)


def main() -> None:
    wheel = Path(sys.argv[1])
    site = Path(sysconfig.get_paths()["purelib"]).resolve()
    for name in top_level_modules(wheel):
        module = importlib.import_module(name)
        origin = Path(module.__file__ or "").resolve()
        check(f"import {name}", site in origin.parents, str(origin))

    import tavrel

    Path("corpus.txt").write_text("the cat sat on the mat, wörld 👋🏽\n" * 100, encoding="utf-8")
    Path("empty.model").write_bytes(bytes(24))
    model = tavrel.load_from_file("empty.model")
    # train and encode print to file descriptor 1; keep them off our lines.
    saved = os.dup(1)
    with open(os.devnull, "wb") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        model.train("corpus.txt", False, "train.log")
        ids = model.encode("the cat sat on the mat")
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    check(
        "train",
        Path("tokenizer").is_file() and len(model.vocab()) > 10,
        f"{len(model.vocab())} tokens",
    )
    check("encode", len(ids) == 1 and ids != [0], str(ids))
    check("decode", model.decode(ids) == "the cat sat on the mat")
    saved_model = tavrel.load_from_file("tokenizer")
    check("reload", sorted(saved_model.vocab()) == sorted(model.vocab()))

    Path("typed.py").write_text(SCRIPT, encoding="utf-8")
    Path("mistyped.py").write_text(SCRIPT.replace('"train.log"', "1"), encoding="utf-8")
    mypy = [sys.executable, "-m", "mypy", "--strict", "--no-incremental"]
    typed = subprocess.run([*mypy, "typed.py"], capture_output=True, text=True)
    check("mypy accepts a typed script", typed.returncode == 0, typed.stdout.strip())
    mistyped = subprocess.run([*mypy, "mistyped.py"], capture_output=True, text=True)
    check(
        "mypy refuses a mistyped call", mistyped.returncode == 1 and "arg-type" in mistyped.stdout
    )


if __name__ == "__main__":
    main()
