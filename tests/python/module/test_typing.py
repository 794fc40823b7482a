"""The type stubs: installed where type checkers look, exact for what the
module publishes, and used by mypy when it checks a user's script.

Everything runs against the installed package: mypy and stubtest start in a
temporary directory with no configuration, so the only tavrel they can find
is the one in site-packages.
"""

from __future__ import annotations

import ast
import inspect
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tavrel

pytest.importorskip("mypy", reason="the type checks need mypy")

SOURCE_STUB = Path(__file__).resolve().parents[3] / "python" / "tavrel.pyi"
SITE = Path(tavrel.__file__).resolve().parent
# Beside the module (PEP 561), and as a stub-only package: mypy reads stubs
# of a single-module distribution in site-packages only from the latter.
INSTALLED_STUBS = [SITE / "tavrel.pyi", SITE / "tavrel-stubs" / "__init__.pyi"]


def run_tool(args: list[str], cwd: Path) -> subprocess.CompletedProcess:
    """Runs `python -m <args>` in cwd with an empty mypy configuration."""
    config = cwd / "mypy.ini"
    config.write_text("[mypy]\n")
    option = "--mypy-config-file" if args[0] == "mypy.stubtest" else "--config-file"
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run(
        [sys.executable, "-m", *args, option, str(config)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )


# ---------------------------------------------------------------------------
# The stub file, read with ast.


def parse_stub() -> ast.Module:
    return ast.parse(INSTALLED_STUBS[1].read_text(), filename=str(INSTALLED_STUBS[1]))


def stub_definitions(body: list[ast.stmt]) -> dict[str, ast.FunctionDef | ast.ClassDef]:
    return {
        node.name: node
        for node in body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("__")
    }


def stub_all(module: ast.Module) -> list[str]:
    for node in module.body:
        if isinstance(node, ast.Assign) and [ast.unparse(t) for t in node.targets] == ["__all__"]:
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def stub_class(name: str) -> ast.ClassDef:
    node = stub_definitions(parse_stub().body)[name]
    assert isinstance(node, ast.ClassDef)
    return node


# The callables of the module: (name in the stub's namespace, runtime object).
CALLABLES = [
    ("Data.train", tavrel.Data.train),
    ("Data.encode", tavrel.Data.encode),
    ("Data.decode", tavrel.Data.decode),
    ("Data.vocab", tavrel.Data.vocab),
    ("load_from_file", tavrel.load_from_file),
]


def stub_function(dotted: str) -> ast.FunctionDef:
    body = parse_stub().body
    *owners, name = dotted.split(".")
    for owner in owners:
        body = stub_class(owner).body
    node = stub_definitions(body)[name]
    assert isinstance(node, ast.FunctionDef)
    return node


class TestInstalledStubs:
    @pytest.mark.parametrize("path", INSTALLED_STUBS, ids=["beside-module", "stub-package"])
    def test_installed_copy_is_the_source_stub(self, path):
        if not SOURCE_STUB.exists():
            pytest.skip("not run from a source tree")
        assert path.read_bytes() == SOURCE_STUB.read_bytes(), (
            f"{path} differs from {SOURCE_STUB}: reinstall the package"
        )


class TestStubMatchesRuntime:
    def test_published_names(self):
        module = parse_stub()
        public_runtime = {n for n in vars(tavrel) if not n.startswith("__")}
        assert stub_all(module) == tavrel.__all__
        assert set(stub_definitions(module.body)) == public_runtime

    def test_methods_of_data(self):
        runtime = [n for n in vars(tavrel.Data) if not n.startswith("__")]
        assert list(stub_definitions(stub_class("Data").body)) == runtime

    @pytest.mark.parametrize("dotted, runtime", CALLABLES, ids=[c[0] for c in CALLABLES])
    def test_signature(self, dotted, runtime):
        node = stub_function(dotted)
        args = node.args
        # Only plain positional-or-keyword parameters, all required.
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
        assert not args.defaults
        stub_params = [a.arg for a in args.args]
        runtime_params = list(inspect.signature(runtime).parameters.values())
        if "." in dotted:  # a method: runtime's self is positional-only
            assert stub_params[0] == "self" and runtime_params[0].name == "self"
            stub_params, runtime_params = stub_params[1:], runtime_params[1:]
        assert stub_params == [p.name for p in runtime_params]
        for p in runtime_params:
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty
        assert all(a.annotation is not None for a in args.args[1 if "." in dotted else 0 :])
        assert node.returns is not None

    def test_data_is_final_and_has_no_constructor(self):
        cls = stub_class("Data")
        assert "final" in [ast.unparse(d) for d in cls.decorator_list]
        new = next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "__new__")
        # cls, then one positional-only parameter of type Never: no call
        # of Data type-checks.
        assert [ast.unparse(a) for a in new.args.posonlyargs] == ["cls", "_: Never"]
        assert not (new.args.args or new.args.vararg or new.args.kwarg)
        with pytest.raises(TypeError, match="^No constructor defined$"):
            tavrel.Data()
        with pytest.raises(TypeError):
            type("Sub", (tavrel.Data,), {})

    @pytest.mark.typecheck
    def test_stubtest_finds_no_difference(self, tmp_path):
        result = run_tool(["mypy.stubtest", "tavrel"], tmp_path)
        assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------------------
# The stubs of tavrel_corpus._codec: nanobind stubgen's output, checked by
# stubtest as well.

CODEC_SOURCE_STUB = SOURCE_STUB.parent / "tavrel_corpus" / "_codec.pyi"
CODEC_ALLOWLIST = Path(__file__).resolve().parent / "codec_stubtest_allowlist.txt"
CODEC_PATTERNS = SOURCE_STUB.parents[1] / "scripts" / "codec_stubs.pat"


class TestCodecStubs:
    def test_stub_is_what_stubgen_writes(self, tmp_path):
        """The installed stub, and the source one, are stubgen's output for
        the installed module: `bash scripts/codec_stubs.sh` writes it anew."""
        pytest.importorskip("nanobind", reason="stubgen comes with nanobind")
        if not CODEC_SOURCE_STUB.exists():
            pytest.skip("not run from a source tree")
        import tavrel_corpus._codec as codec

        generated = tmp_path / "_codec.pyi"
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        subprocess.run(
            [sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "tavrel_corpus._codec"]
            + ["-p", str(CODEC_PATTERNS), "-o", str(generated)],
            cwd=tmp_path,
            env=env,
            check=True,
            timeout=120,
        )
        installed = Path(codec.__file__).with_name("_codec.pyi")
        assert CODEC_SOURCE_STUB.read_text() == generated.read_text(), (
            "python/tavrel_corpus/_codec.pyi is not the module's: run scripts/codec_stubs.sh"
        )
        assert installed.read_bytes() == CODEC_SOURCE_STUB.read_bytes(), "reinstall the package"

    @pytest.mark.typecheck
    def test_stubtest_finds_no_difference(self, tmp_path):
        result = run_tool(
            ["mypy.stubtest", "--ignore-disjoint-bases", "--allowlist", str(CODEC_ALLOWLIST)]
            + ["tavrel_corpus._codec"],
            tmp_path,
        )
        assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------------------
# mypy on a user's scripts.

WELL_TYPED = """
from typing import Sequence

from typing_extensions import assert_type

import tavrel
from tavrel import Data, load_from_file


def round_trip(model: Data, text: str) -> str:
    ids = model.encode(text)
    assert_type(ids, list[int])
    return model.decode(ids)


def known(tokens: object) -> list[int]:
    if isinstance(tokens, tavrel.Data):
        return tokens.vocab()
    return []


model = tavrel.load_from_file("empty.model")
assert_type(model, tavrel.Data)
assert_type(model.train("corpus.txt", False, "train.log"), None)
model.train(train_file="corpus.txt", print_logs=True, logs_file="train.log")
assert_type(model.vocab(), list[int])
assert_type(round_trip(model, "Hello"), str)
ids: Sequence[int] = model.encode(st="x")
for tokens in ([1, 2], (1, 2), range(3), b"\\x01\\x02", ids):
    assert_type(model.decode(tokens), str)
assert_type(model.decode(tokens=[1]), str)
cls: type[Data] = Data
other = load_from_file(filename="tokenizer")
assert isinstance(other, cls) and known(other) == other.vocab()
"""

# One misuse per row, each checked in its own function: (code, mypy's code).
MISUSES = [
    ("load_from_file(3)", "arg-type"),
    ("load_from_file()", "call-arg"),
    ("load_from_file(path='m')", "call-arg"),
    ("Data()", "call-arg"),
    ("class Sub(Data): pass", "misc"),
    ("d.x = 1", "attr-defined"),
    ("tavrel.InternalFailureException", "attr-defined"),
    ("d.train('corpus.txt', 1, 'log')", "arg-type"),  # an int is not a bool
    ("d.train('corpus.txt', True)", "call-arg"),
    ("d.train(train_file='c', print_logs=True, log_file='l')", "call-arg"),
    ("result: object = d.train('c', False, 'l')", "func-returns-value"),
    ("d.encode(b'text')", "arg-type"),
    ("d.encode(text='x')", "call-arg"),
    ("s: str = d.encode('x')", "assignment"),
    ("d.decode('abc')", "arg-type"),
    ("d.decode([1.0])", "list-item"),
    ("d.decode({1: 2})", "arg-type"),
    ("d.decode([1]).append(2)", "attr-defined"),
    ("d.vocab(1)", "call-arg"),
    ("d.vocab().upper()", "attr-defined"),
]

MISTYPED_HEADER = "import tavrel\nfrom tavrel import Data, load_from_file\n"


def mistyped_script() -> tuple[str, dict[int, str]]:
    """The script of MISUSES and, for each misuse, its line number."""
    lines = MISTYPED_HEADER.splitlines()
    where = {}
    for i, (code, _) in enumerate(MISUSES):
        lines += ["", "", f"def case_{i}(d: Data) -> None:", f"    {code}"]
        where[len(lines)] = code
    return "\n".join(lines) + "\n", where


ERROR_LINE = re.compile(r"^(?P<file>[\w.]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict run once on the well-typed and the mistyped script:
    (exit status, output, errors as {file: {line: [codes]}})."""
    work = tmp_path_factory.mktemp("mypy")
    (work / "well_typed.py").write_text(textwrap.dedent(WELL_TYPED))
    (work / "mistyped.py").write_text(mistyped_script()[0])
    result = run_tool(
        [
            "mypy",
            "--strict",
            "--no-pretty",
            "--cache-dir",
            str(work / "cache"),
            "--python-executable",
            sys.executable,
            "well_typed.py",
            "mistyped.py",
        ],
        work,
    )
    errors: dict[str, dict[int, list[str]]] = {}
    for line in result.stdout.splitlines():
        m = ERROR_LINE.match(line)
        if m:
            errors.setdefault(m["file"], {}).setdefault(int(m["line"]), []).append(m["code"])
    return result.returncode, result.stdout + result.stderr, errors


@pytest.mark.typecheck
class TestMypy:
    def test_well_typed_script_passes(self, mypy_report):
        _, output, errors = mypy_report
        # assert_type fails on Any: passing shows the stubs were found and read.
        assert "well_typed.py" not in errors, output
        assert "import-not-found" not in output and "import-untyped" not in output

    @pytest.mark.parametrize("code, expected", MISUSES, ids=[m[0] for m in MISUSES])
    def test_misuse_is_reported(self, mypy_report, code, expected):
        status, output, errors = mypy_report
        line = {c: n for n, c in mistyped_script()[1].items()}[code]
        assert status == 1
        assert errors.get("mistyped.py", {}).get(line) == [expected], output

    def test_no_error_elsewhere(self, mypy_report):
        _, output, errors = mypy_report
        assert set(errors.get("mistyped.py", {})) == set(mistyped_script()[1]), output
