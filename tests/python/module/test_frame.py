"""The call frame: argument matching and conversion, access to an instance,
and how failures reach Python."""

from __future__ import annotations

import array
import re
import subprocess
import sys
import textwrap

import pytest
from conftest import is_internal_failure

import tavrel


def exact(message: str) -> str:
    return "^" + re.escape(message) + "$"


def assert_free(d: tavrel.Data) -> None:
    """The instance holds no access: train takes exclusive access before it
    converts its arguments, so it gets as far as refusing print_logs=1."""
    with pytest.raises(TypeError, match="^argument 'print_logs': "):
        d.train("unused", 1, "unused")


class Index:
    """An int-like item whose __index__ runs `action` first."""

    def __init__(self, value, action=lambda: None):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


class Seq:
    """A sequence with a length of its own choosing."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = length

    def __len__(self):
        if callable(self.length):
            return self.length()
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        return self.items[i]


class TestArguments:
    @pytest.mark.parametrize(
        "call, message",
        [
            (
                lambda d: d.train(),
                "Data.train() missing 3 required positional arguments: "
                "'train_file', 'print_logs', and 'logs_file'",
            ),
            (
                lambda d: d.train("a.txt", True),
                "Data.train() missing 1 required positional argument: 'logs_file'",
            ),
            (
                lambda d: d.train("a.txt"),
                "Data.train() missing 2 required positional arguments: 'print_logs' and 'logs_file'",
            ),
            (
                lambda d: d.train(print_logs=True),
                "Data.train() missing 2 required positional arguments: 'train_file' and 'logs_file'",
            ),
            # Matching comes before conversion: 1 and 2 are not looked at.
            (
                lambda d: d.train(1, 2),
                "Data.train() missing 1 required positional argument: 'logs_file'",
            ),
            (
                lambda d: d.train("a", True, "l", "x"),
                "Data.train() takes 3 positional arguments but 4 were given",
            ),
            (
                lambda d: d.train("a", True, "l", train_file="b"),
                "Data.train() got multiple values for argument 'train_file'",
            ),
            (
                lambda d: d.train(logs_file="l", bogus=1, train_file="t"),
                "Data.train() got an unexpected keyword argument 'bogus'",
            ),
            (
                lambda d: d.encode("x", "y"),
                "Data.encode() takes 1 positional arguments but 2 were given",
            ),
            (
                lambda d: d.encode("x", st="y"),
                "Data.encode() got multiple values for argument 'st'",
            ),
            (
                lambda d: d.encode(text="x"),
                "Data.encode() got an unexpected keyword argument 'text'",
            ),
            # Keywords are examined in the order given.
            (
                lambda d: d.encode("x", text="y", st="z"),
                "Data.encode() got an unexpected keyword argument 'text'",
            ),
            (
                lambda d: d.encode("x", st="z", text="y"),
                "Data.encode() got multiple values for argument 'st'",
            ),
            (
                lambda d: d.encode(**{"é": 1}),
                "Data.encode() got an unexpected keyword argument 'é'",
            ),
            (lambda d: d.encode(), "Data.encode() missing 1 required positional argument: 'st'"),
            # Too many positionals: the keywords are not looked at.
            (
                lambda d: d.decode([1], [2], nope=1),
                "Data.decode() takes 1 positional arguments but 2 were given",
            ),
            (
                lambda d: d.decode(),
                "Data.decode() missing 1 required positional argument: 'tokens'",
            ),
            (
                lambda d: tavrel.load_from_file(),
                "load_from_file() missing 1 required positional argument: 'filename'",
            ),
            (
                lambda d: tavrel.load_from_file("a", "b"),
                "load_from_file() takes 1 positional arguments but 2 were given",
            ),
            (
                lambda d: tavrel.load_from_file(path="a"),
                "load_from_file() got an unexpected keyword argument 'path'",
            ),
            (
                lambda d: tavrel.load_from_file("a", filename="b"),
                "load_from_file() got multiple values for argument 'filename'",
            ),
        ],
    )
    def test_mismatch(self, sample, call, message):
        with pytest.raises(TypeError, match=exact(message)):
            call(sample)
        assert_free(sample)

    def test_keywords_are_accepted(self, sample, write_model, tmp_path, monkeypatch):
        assert sample.encode(st="a") == [1]
        assert sample.decode(tokens=[1]) == "a"
        assert tavrel.load_from_file(filename=write_model(bytes(24))).vocab() == []
        # All three train parameters by keyword, in another order: the call
        # gets as far as opening the training file.
        monkeypatch.chdir(tmp_path)
        with pytest.raises(BaseException, match="^Train File Not Existed") as caught:
            sample.train(logs_file="log", print_logs=False, train_file="missing.txt")
        assert is_internal_failure(caught.value)


TEXT_PARAMS = [
    ("train_file", lambda d, v: d.train(v, True, "log")),
    ("logs_file", lambda d, v: d.train("a.txt", True, v)),
    ("st", lambda d, v: d.encode(v)),
    ("filename", lambda d, v: tavrel.load_from_file(v)),
]


class FakeIndexError(TypeError):
    pass


class TestTextArguments:
    @pytest.mark.parametrize("name, call", TEXT_PARAMS, ids=[p[0] for p in TEXT_PARAMS])
    @pytest.mark.parametrize(
        "value, type_name",
        [(1, "int"), (None, "NoneType"), (b"a.txt", "bytes"), (["a"], "list")],
        ids=["int", "None", "bytes", "list"],
    )
    def test_not_a_str(self, sample, name, call, value, type_name):
        message = f"argument '{name}': '{type_name}' object cannot be converted to 'str'"
        with pytest.raises(TypeError, match=exact(message)):
            call(sample, value)
        assert_free(sample)

    def test_path_objects_are_not_str(self, sample, tmp_path):
        with pytest.raises(TypeError, match="^argument 'filename': 'PosixPath' object"):
            tavrel.load_from_file(tmp_path / "model")

    @pytest.mark.parametrize("name, call", TEXT_PARAMS, ids=[p[0] for p in TEXT_PARAMS])
    def test_lone_surrogate_passes_unicode_error_unchanged(self, sample, name, call):
        with pytest.raises(UnicodeEncodeError) as caught:
            call(sample, "a\ud800")
        assert "argument" not in str(caught.value)
        assert_free(sample)

    def test_str_subclass_is_accepted(self, sample, write_model):
        class Text(str):
            pass

        assert sample.encode(Text("a")) == [1]
        assert tavrel.load_from_file(Text(write_model(bytes(24)))).vocab() == []

    def test_conversion_follows_parameter_order(self, sample):
        with pytest.raises(TypeError, match="^argument 'train_file': "):
            sample.train(1, 2, 3)
        with pytest.raises(TypeError, match="^argument 'print_logs': "):
            sample.train(logs_file=3, print_logs=2, train_file="a")


def fake_numpy_bool(name: str = "numpy.bool_", **namespace):
    """A class whose tp_name is exactly `name`, as numpy's own boolean scalar
    type's is: numpy.bool_ before NumPy 2, numpy.bool since."""
    return type(name, (), namespace)


class TestFlagArgument:
    @pytest.fixture
    def train_flag(self, sample, tmp_path, monkeypatch):
        """Calls train with the given print_logs. An accepted flag gets as
        far as the missing training file."""
        monkeypatch.chdir(tmp_path)
        return lambda flag: sample.train("missing.txt", flag, "log")

    def assert_accepted(self, train_flag, flag):
        with pytest.raises(BaseException, match="^Train File Not Existed") as caught:
            train_flag(flag)
        assert is_internal_failure(caught.value)

    @pytest.mark.parametrize(
        "flag",
        [
            True,
            False,
            fake_numpy_bool("numpy.bool_", __bool__=lambda self: True)(),
            fake_numpy_bool("numpy.bool_", __bool__=lambda self: False)(),
            fake_numpy_bool("numpy.bool", __bool__=lambda self: True)(),
            fake_numpy_bool("numpy.bool", __bool__=lambda self: False)(),
        ],
        ids=["True", "False", "numpy-1-true", "numpy-1-false", "numpy-2-true", "numpy-2-false"],
    )
    def test_accepted(self, train_flag, flag):
        self.assert_accepted(train_flag, flag)

    @pytest.mark.parametrize("value", [True, False])
    def test_real_numpy_bool(self, train_flag, tmp_path, value):
        np = pytest.importorskip("numpy")
        flag = np.True_ if value else np.False_
        assert type(flag) is np.bool_
        self.assert_accepted(train_flag, flag)
        # Its truth was taken: only a true print_logs opens "log.txt".
        assert (tmp_path / "log.txt").exists() == value

    @pytest.mark.parametrize(
        "name",
        [
            "numpy.bool8",
            "numpy.boolean",
            "numpy.bool__",
            "numpy.Bool",
            "numpy.bool_.x",
            "np.bool",
            "bool",
            "numpy",
        ],
    )
    def test_names_near_numpys_are_refused(self, train_flag, name):
        flag = fake_numpy_bool(name, __bool__=lambda self: True)()
        with pytest.raises(
            TypeError,
            match=exact(f"argument 'print_logs': '{name}' object cannot be converted to 'bool'"),
        ):
            train_flag(flag)

    @pytest.mark.parametrize(
        "flag, type_name",
        [(1, "int"), (0, "int"), (None, "NoneType"), ("True", "str"), (1.0, "float")],
    )
    def test_refused(self, train_flag, sample, flag, type_name):
        message = f"argument 'print_logs': '{type_name}' object cannot be converted to 'bool'"
        with pytest.raises(TypeError, match=exact(message)):
            train_flag(flag)
        assert_free(sample)

    def test_other_bool_likes_are_refused(self, train_flag):
        class Truthy:
            def __bool__(self):
                return True

        with pytest.raises(
            TypeError,
            match=exact(
                "argument 'print_logs': 'TestFlagArgument.test_other_bool_likes_are_refused."
                "<locals>.Truthy' object cannot be converted to 'bool'"
            ),
        ):
            train_flag(Truthy())

    def test_numpy_bool_without_bool_slot(self, train_flag):
        cls = fake_numpy_bool()
        message = (
            f"argument 'print_logs': object of type '{cls}' does not define a '__bool__' conversion"
        )
        with pytest.raises(TypeError, match=exact(message)):
            train_flag(cls())

    def test_numpy_bool_slot_errors(self, train_flag, sample):
        def boom(self):
            raise ValueError("no truth here")

        with pytest.raises(ValueError, match=exact("no truth here")):
            train_flag(fake_numpy_bool(__bool__=boom)())
        # A TypeError of the slot is named after the parameter.
        with pytest.raises(TypeError, match="^argument 'print_logs': __bool__ should return bool"):
            train_flag(fake_numpy_bool(__bool__=lambda self: 2)())
        assert_free(sample)


class TestTokensArgument:
    @pytest.mark.parametrize(
        "tokens",
        [
            [1, 2],
            (1, 2),
            range(1, 3),
            bytes([1, 2]),
            bytearray([1, 2]),
            array.array("H", [1, 2]),
            Seq([1, 2]),
            [True, 2],
            [Index(1), Index(2)],
        ],
        ids=[
            "list",
            "tuple",
            "range",
            "bytes",
            "bytearray",
            "array",
            "sequence",
            "bool",
            "__index__",
        ],
    )
    def test_sequences_of_ints(self, sample, tokens):
        assert sample.decode(tokens) == "ab"

    @pytest.mark.parametrize("text", ["abc", "", "12"])
    def test_str_is_refused_first(self, sample, text):
        with pytest.raises(TypeError, match="^argument 'tokens': a str cannot be taken as"):
            sample.decode(text)
        assert_free(sample)

    @pytest.mark.parametrize(
        "tokens, type_name",
        [
            ({1: 2}, "dict"),
            ({1, 2}, "set"),
            ((i for i in [1]), "generator"),
            (5, "int"),
            (None, "NoneType"),
        ],
        ids=["dict", "set", "generator", "int", "None"],
    )
    def test_not_a_sequence(self, sample, tokens, type_name):
        message = f"argument 'tokens': '{type_name}' object cannot be converted to 'Sequence'"
        with pytest.raises(TypeError, match=exact(message)):
            sample.decode(tokens)

    @pytest.mark.parametrize("tokens", [[65536], [-1], [1, 2, 70000], [Index(-5)]])
    def test_out_of_range(self, sample, tokens):
        with pytest.raises(
            OverflowError, match=exact("out of range integral type conversion attempted")
        ):
            sample.decode(tokens)
        assert_free(sample)

    def test_beyond_a_c_long(self, sample):
        with pytest.raises(OverflowError):
            sample.decode([2**70])

    def test_boundaries(self, empty):
        assert empty.decode([0, 65535]) == ""

    @pytest.mark.parametrize("item", [1.0, "1", None, b"1"])
    def test_item_without_index(self, sample, item):
        with pytest.raises(TypeError, match="^argument 'tokens': "):
            sample.decode([1, item])
        assert_free(sample)

    def test_type_error_keeps_its_cause(self, sample):
        cause = KeyError("k")

        def fail():
            raise TypeError("bad item") from cause

        with pytest.raises(TypeError, match=exact("argument 'tokens': bad item")) as caught:
            sample.decode([Index(1, fail)])
        assert caught.value.__cause__ is cause

    def test_type_error_subclass_passes_unchanged(self, sample):
        def fail():
            raise FakeIndexError("subclass")

        with pytest.raises(FakeIndexError, match=exact("subclass")):
            sample.decode([Index(1, fail)])

    @pytest.mark.parametrize("error", [ValueError("v"), RuntimeError("r"), KeyboardInterrupt()])
    def test_other_errors_pass_unchanged(self, sample, error):
        def fail():
            raise error

        with pytest.raises(type(error)) as caught:
            sample.decode([Index(1, fail)])
        assert caught.value is error
        assert_free(sample)

    def test_first_failing_item_ends_the_conversion(self, sample):
        touched = []
        with pytest.raises(TypeError):
            sample.decode(
                [Index(1, lambda: touched.append(1)), 1.5, Index(2, lambda: touched.append(2))]
            )
        assert touched == [1]

    def test_iteration_errors(self, sample):
        class Broken(Seq):
            def __getitem__(self, i):
                if i == 1:
                    raise RuntimeError("item 1")
                return super().__getitem__(i)

        with pytest.raises(RuntimeError, match="item 1"):
            sample.decode(Broken([1, 2, 3]))

    @pytest.mark.parametrize(
        "length",
        [0, 1, 10**6, sys.maxsize, lambda: (_ for _ in ()).throw(ValueError("no length"))],
        ids=["zero", "short", "long", "maxsize", "raises"],
    )
    def test_length_is_only_a_hint(self, sample, length):
        assert sample.decode(Seq([4, 2, 0, 50, 1], length=length)) == "abba"


class TestAccess:
    def test_nested_train_is_refused_under_shared_access(self, sample):
        seen = []

        def nested():
            try:
                sample.train("a.txt", True, "log")
            except RuntimeError as e:
                seen.append(str(e))

        assert sample.decode([Index(1, nested)]) == "a"
        assert seen == ["Already borrowed"]
        assert_free(sample)

    def test_nested_reads_are_allowed(self, sample):
        seen = []

        def nested():
            seen.append(sorted(sample.vocab()))
            seen.append(sample.decode([Index(2, lambda: seen.append(sample.encode("a")))]))

        assert sample.decode([Index(1, nested), 2]) == "ab"
        assert seen == [[0, 1, 2, 4, 9], [1], "b"]
        assert_free(sample)

    def test_refusal_propagates_unwrapped(self, sample):
        with pytest.raises(RuntimeError, match=exact("Already borrowed")):
            sample.decode([Index(1, lambda: sample.train("a", True, "l"))])
        assert_free(sample)

    def test_other_instances_are_independent(self, sample, load):
        other = load()
        seen = []

        def nested():
            try:
                other.train("unused", 1, "unused")
            except TypeError as e:
                seen.append(str(e))

        sample.decode([Index(1, nested)])
        assert seen[0].startswith("argument 'print_logs': ")

    def test_shared_holders_are_counted(self, sample):
        """Two nested shared holders, then each gives its access back."""
        seen = []

        def innermost():
            try:
                sample.train("a", True, "l")
            except RuntimeError as e:
                seen.append(str(e))

        sample.decode([Index(1, lambda: sample.decode([Index(1, innermost)]))])
        assert_free(sample)
        sample.decode([Index(1, innermost)])
        assert seen == ["Already borrowed", "Already borrowed"]
        assert_free(sample)


class TestInternalFailure:
    def test_is_a_base_exception_only(self, internal_failure):
        error = internal_failure()
        assert is_internal_failure(error)
        assert not isinstance(error, Exception)
        assert type(error).__qualname__ == "InternalFailureException"
        assert "BaseException" in type(error).__doc__
        assert error.args == (str(error),)
        with pytest.raises(BaseException):
            try:
                tavrel.load_from_file("/no/such/model/file")
            except Exception:  # must not catch it
                pytest.fail("except Exception caught an internal failure")

    def test_one_class_per_process(self, internal_failure, load):
        first = internal_failure()
        with pytest.raises(BaseException) as caught:
            load().encode("z")  # no "oov" to stand for the unknown cluster
        assert type(caught.value) is type(first)
        assert type(internal_failure()) is type(first)

    def test_instance_is_usable_afterwards(self, load):
        d = load(lookup=[(1, b"a")], texts=[(b"a", 1)])  # no "oov" entry
        with pytest.raises(BaseException, match=exact("a required value was absent")) as caught:
            d.encode("ab")
        assert is_internal_failure(caught.value)
        assert d.vocab() == [1]
        assert d.encode("a") == [1]
        assert_free(d)

    def test_diagnostic_on_standard_error(self, internal_failure, capfd):
        capfd.readouterr()
        error = internal_failure()
        out, err = capfd.readouterr()
        assert out == ""
        lines = err.splitlines()
        assert re.fullmatch(
            r"tavrel: thread '.*' \(tid \d+\) failed an internal check at "
            r"src/model/model_file\.cc:\d+:\d+",
            lines[0],
        ), lines
        assert lines[1] == str(error)
        assert re.match(r"Should work: os error 2 \(not found\): ", str(error))

    def test_first_failure_of_a_process_tells_how_to_get_a_stack_trace(self, tmp_path):
        script = """
            import io, sys, tavrel
            sys.stderr = io.StringIO()  # the diagnostic bypasses sys.stderr
            for _ in range(2):
                try:
                    tavrel.load_from_file(sys.argv[1])
                except BaseException as e:
                    print(type(e).__name__, e)
            assert sys.stderr.getvalue() == ""
            """
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script), str(tmp_path / "missing")],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.count("InternalFailureException Should work: os error 2") == 2
        lines = result.stderr.splitlines()
        assert sum("failed an internal check at" in line for line in lines) == 2
        hints = [line for line in lines if "stack trace" in line]
        assert len(hints) == 1 and "debugger" in hints[0]
        assert lines.index(hints[0]) == 2  # right after the first diagnostic


class TestResumedFailure:
    """An InternalFailureException raised by Python code inside a call."""

    @pytest.fixture
    def raise_nested(self, tmp_path):
        missing = str(tmp_path / "missing-model")
        return lambda: tavrel.load_from_file(missing)

    @pytest.mark.parametrize("where", ["__index__", "__len__", "__getitem__"])
    def test_is_never_swallowed(self, sample, raise_nested, capfd, where):
        if where == "__index__":
            tokens = [1, Index(2, raise_nested)]
        elif where == "__len__":
            # The length is only a hint whose errors are dropped; this one is not.
            tokens = Seq([1, 2], length=lambda: raise_nested() or 2)
        else:

            class Failing(Seq):
                def __getitem__(self, i):
                    raise_nested()

            tokens = Failing([1])
        capfd.readouterr()
        with pytest.raises(BaseException) as caught:
            sample.decode(tokens)
        err = capfd.readouterr().err
        assert is_internal_failure(caught.value)
        assert str(caught.value).startswith("Should work: os error 2 (not found)")
        assert caught.value.__cause__ is None
        lines = err.splitlines()
        # One diagnostic, from the failure itself; the frame that resumes it
        # writes its two lines and the Python traceback instead.
        assert sum("failed an internal check at" in line for line in lines) == 1
        resume = next(i for i, line in enumerate(lines) if "resuming an internal failure" in line)
        assert "stack trace follows" in lines[resume + 1]
        assert lines[resume + 2].startswith("Traceback (most recent call last):")
        assert where in err
        assert lines[-1].startswith("tavrel_runtime.InternalFailureException: Should work")
        assert_free(sample)

    def test_message_is_str_of_the_fetched_exception(self, sample, internal_failure, capfd):
        cls = type(internal_failure())

        def fail():
            raise cls("raised by hand")

        with pytest.raises(cls, match=exact("raised by hand")):
            sample.decode([Index(1, fail)])
        assert "raised by hand" in capfd.readouterr().err

    def test_type_error_wrapping_does_not_apply(self, sample, internal_failure):
        """Even raised where a TypeError would be renamed after the parameter."""
        cls = type(internal_failure())

        def fail():
            raise cls("kept as it is")

        with pytest.raises(cls) as caught:
            sample.decode([Index(1, fail)])
        assert str(caught.value) == "kept as it is"


class TestReferences:
    def test_calls_leave_no_references_behind(self, load):
        d = load(lookup=[(1, b"a"), (2, b"b")], texts=[(b"a", 1), (b"b", 2)])  # no "oov"
        tokens = [1, 2, 2]
        before = sys.getrefcount(d), sys.getrefcount(tokens)
        for _ in range(50):
            assert d.decode(tokens) == "abb"
            d.vocab()
            d.encode("a")
            for bad in (
                lambda: d.decode("x"),
                lambda: d.decode([70000]),
                lambda: d.encode(1),
                lambda: d.train(),
            ):
                with pytest.raises((TypeError, OverflowError)):
                    bad()
            with pytest.raises(BaseException) as caught:
                d.encode("z")
            assert is_internal_failure(caught.value)
            del caught
        assert (sys.getrefcount(d), sys.getrefcount(tokens)) == before

    def test_results_are_fresh_objects(self, sample, write_model):
        ids = sample.vocab()
        assert sys.getrefcount(ids) == 2
        assert sorted(ids) == [0, 1, 2, 4, 9] and all(type(i) is int for i in ids)
        text = sample.decode([4, 2])
        assert type(text) is str and text == "abb"
        d = tavrel.load_from_file(write_model(bytes(24)))
        assert sys.getrefcount(d) == 2
