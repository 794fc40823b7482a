"""The layers of the `tavrel_corpus` package: each subpackage imports only
those below it, so that reading a corpus (io/) or a model (tokenizer/)
never needs the pipeline that encodes it."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import tavrel_corpus

PACKAGE = Path(tavrel_corpus.__file__).parent
# What each subpackage may import of the package, beside its own modules
# and the package's root modules (errors.py, _codec).
BELOW = {
    "io": set(),
    "tokenizer": set(),
    "pipeline": {"io", "tokenizer"},
    "training": {"io", "tokenizer", "pipeline"},
    "commands": {"io", "tokenizer", "pipeline", "training"},
}


def imported_subpackages(path: Path) -> set[str]:
    """The subpackages of the package that the module at `path` imports
    (relative imports, at any depth of the module's code)."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.level == 2:
            if node.module:
                found.add(node.module.split(".")[0])
            else:  # from .. import x, y
                found.update(alias.name for alias in node.names)
    return found & BELOW.keys()


@pytest.mark.parametrize("subpackage", sorted(BELOW))
def test_a_subpackage_imports_only_those_below_it(subpackage):
    modules = sorted((PACKAGE / subpackage).glob("*.py"))
    assert modules
    wrong = {
        module.name: sorted(imported_subpackages(module) - BELOW[subpackage] - {subpackage})
        for module in modules
    }
    assert {name: found for name, found in wrong.items() if found} == {}
