"""What Python sees of the module and of the class Data."""

from __future__ import annotations

import gc
import importlib
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

import tavrel

METHODS = [
    # name, text signature, parameters after self
    (
        "train",
        "($self, train_file, print_logs, logs_file)",
        ["train_file", "print_logs", "logs_file"],
    ),
    ("encode", "($self, st)", ["st"]),
    ("decode", "($self, tokens)", ["tokens"]),
    ("vocab", "($self)", []),
]


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


# Creates `sub`, a legacy sub-interpreter, with the module that provides
# them: _interpreters from CPython 3.13 on, _xxsubinterpreters before.
SUBINTERPRETER = """\
try:
    import _interpreters as interpreters
    sub = interpreters.create("legacy")
except ImportError:
    import _xxsubinterpreters as interpreters
    sub = interpreters.create(isolated=False)
"""


class TestModule:
    def test_published_names(self):
        assert tavrel.__all__ == ["Data", "load_from_file"]
        assert tavrel.__doc__ == ""
        assert tavrel.__name__ == "tavrel"
        public = {name for name in vars(tavrel) if not name.startswith("__")}
        assert public == {"Data", "load_from_file"}

    def test_exception_class_is_not_published(self, internal_failure):
        internal_failure()
        assert not hasattr(tavrel, "InternalFailureException")

    def test_load_from_file_is_a_module_function(self):
        f = tavrel.load_from_file
        assert f.__self__ is tavrel
        assert f.__module__ == "tavrel"
        assert f.__name__ == "load_from_file"
        assert f.__text_signature__ == "(filename)"
        assert f.__doc__ is None
        assert list(inspect.signature(f).parameters) == ["filename"]
        with pytest.raises(AttributeError):
            tavrel.Data.load_from_file

    def test_reimport_gives_the_same_module(self):
        module = sys.modules.pop("tavrel")
        try:
            again = importlib.import_module("tavrel")
        finally:
            sys.modules["tavrel"] = module
        assert again is module
        assert again.Data is module.Data
        assert again.__all__ == ["Data", "load_from_file"]

    def test_reimport_in_a_fresh_process(self):
        result = run_python(
            """
            import sys, tavrel
            first = tavrel
            for _ in range(3):
                del sys.modules["tavrel"]
                import tavrel
                assert tavrel is first and tavrel.__all__ == ["Data", "load_from_file"]
            print("ok")
            """
        )
        assert result.stdout == "ok\n", result.stderr

    @pytest.mark.parametrize(
        "main_first", [True, False], ids=["main-first", "subinterpreter-first"]
    )
    def test_second_interpreter_is_refused(self, main_first):
        attempt = (
            "try:\n    import tavrel\n    print('{0} imported', flush=True)\n"
            "except ImportError as e:\n    print('{0} refused:', e, flush=True)\n"
        )
        # A legacy (non-isolated) sub-interpreter, so that CPython itself
        # lets a single-phase module be imported there and the module decides.
        steps = [
            f"exec({attempt.format('main')!r})",
            f"interpreters.run_string(sub, {attempt.format('sub')!r})",
        ]
        if not main_first:
            steps.reverse()
        result = run_python(SUBINTERPRETER + "\n".join(steps))
        lines = result.stdout.splitlines()
        assert len(lines) == 2, result.stderr
        # From 3.13 on, CPython runs a single-phase module's initialisation
        # in the main interpreter first, whichever interpreter imports it
        # first, so the main interpreter always owns the module there.
        first_owner = "main" if main_first or sys.version_info >= (3, 13) else "sub"
        imported = [line for line in lines if line.endswith(" imported")]
        refused = [line for line in lines if " refused: " in line]
        assert imported == [f"{first_owner} imported"]
        assert len(refused) == 1 and "sub-interpreters" in refused[0]


class TestDataClass:
    def test_names(self):
        Data = tavrel.Data
        assert Data.__name__ == "Data"
        assert Data.__qualname__ == "Data"
        assert Data.__module__ == "builtins"
        assert repr(Data) == "<class 'builtins.Data'>"
        assert Data.__doc__ is None
        assert Data.__bases__ == (object,)

    def test_method_table_in_order(self):
        names = [n for n in vars(tavrel.Data) if not n.startswith("__")]
        assert names == [name for name, _, _ in METHODS]

    @pytest.mark.parametrize("name, signature, params", METHODS, ids=[m[0] for m in METHODS])
    def test_method_signature(self, name, signature, params):
        method = getattr(tavrel.Data, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ is None
        assert list(inspect.signature(method).parameters) == ["self", *params]

    @pytest.mark.parametrize(
        "make",
        [
            lambda: tavrel.Data(),
            lambda: tavrel.Data(1, x=2),
            lambda: tavrel.Data.__new__(tavrel.Data),
            lambda: object.__new__(tavrel.Data),
        ],
        ids=["call", "call-with-arguments", "__new__", "object.__new__"],
    )
    def test_no_constructor(self, make):
        with pytest.raises(TypeError):
            make()

    def test_no_constructor_message(self):
        for make in (lambda: tavrel.Data(), lambda: tavrel.Data.__new__(tavrel.Data)):
            with pytest.raises(TypeError, match="^No constructor defined$"):
                make()

    def test_cannot_be_subclassed(self):
        with pytest.raises(TypeError):

            class Sub(tavrel.Data):  # noqa: F841
                pass

    def test_instances_take_no_attributes_or_weak_references(self, empty):
        with pytest.raises(AttributeError):
            empty.x = 1
        with pytest.raises(AttributeError):
            empty.__dict__
        with pytest.raises(TypeError):
            weakref.ref(empty)
        assert not gc.is_tracked(empty)

    def test_vocab_takes_no_arguments(self, empty):
        with pytest.raises(TypeError, match="takes no arguments"):
            empty.vocab(1)
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            empty.vocab(x=1)

    def test_instances_are_independent(self, load):
        a = load(lookup=[(1, b"a")])
        b = load(lookup=[(2, b"b")])
        assert type(a) is tavrel.Data
        assert a.vocab() == [1] and b.vocab() == [2]
        del a
        gc.collect()
        assert b.decode([2]) == "b"
