"""No leaks: every callable, on its good path and on each of its failing
paths, is called thousands of times while memory and reference counts are
watched.

For each case the calls run twice: a short warm-up (caches, the exception
class, first-time imports) and then the measured batch. Across the measured
batch nothing may grow:

- the reference counts of the instance, of every argument and (checked on a
  few results) of the result itself, which must be referenced only by the
  caller;
- the number of blocks that Python's allocator holds (a Python object kept
  alive by a missing decref);
- the bytes that malloc holds in use (C++ allocations of the core), read from
  the sanitizer runtime when the module runs under AddressSanitizer and from
  glibc's mallinfo2 otherwise;
- the resident set size, coarsely, outside sanitizer runs (whose quarantine of
  freed memory makes it meaningless).

Standard output and error are sent to /dev/null while a batch runs: encode
and train print on every call, and resumed internal failures print their
traceback.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import os
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
from conftest import EXAMPLE, is_internal_failure, model_bytes

import tavrel

PAGE = os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_process = ctypes.CDLL(None)
_asan_bytes = getattr(_process, "__sanitizer_get_current_allocated_bytes", None)
UNDER_ASAN = _asan_bytes is not None
if UNDER_ASAN:
    _asan_bytes.restype = ctypes.c_size_t
else:
    _mallinfo2 = _process.mallinfo2
    _mallinfo2.restype = _MallInfo2


def heap_bytes() -> int:
    """Bytes that malloc has handed out and not yet had back."""
    if UNDER_ASAN:
        return _asan_bytes()
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


@dataclass
class Snapshot:
    blocks: int
    heap: int
    rss: int
    refcounts: list[int]

    @classmethod
    def take(cls, watched: list[Any]) -> Snapshot:
        gc.collect()
        return cls(
            sys.getallocatedblocks(),
            heap_bytes(),
            rss_bytes(),
            [sys.getrefcount(o) for o in watched],
        )


@contextlib.contextmanager
def quiet():
    """Both standard streams to /dev/null, at the descriptor and in sys."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    sink = os.open(os.devnull, os.O_WRONLY)
    devnull = open(os.devnull, "w")
    old_streams = sys.stdout, sys.stderr
    try:
        os.dup2(sink, 1)
        os.dup2(sink, 2)
        sys.stdout = sys.stderr = devnull
        yield
    finally:
        sys.stdout, sys.stderr = old_streams
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in (*saved, sink):
            os.close(fd)
        devnull.close()


INTERNAL = "internal failure"


@dataclass
class Case:
    call: Callable[..., Any]
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    raises: Any = None  # None, an exception type, or INTERNAL
    message: str = ""  # start of the exception's message

    def once(self) -> Any:
        try:
            result = self.call(*self.args, **self.kwargs)
        except BaseException as error:  # noqa: B036 - internal failures too
            if self.raises is None:
                raise
            if self.raises == INTERNAL:
                assert is_internal_failure(error), repr(error)
            else:
                assert type(error) is self.raises, repr(error)
            assert str(error).startswith(self.message), str(error)
            return None
        assert self.raises is None, f"no {self.raises} raised"
        return result

    def watched(self) -> list[Any]:
        """The instance, the arguments, and the objects inside argument
        lists and tuples (small ints aside: they are shared)."""
        owner = getattr(self.call, "__self__", None)
        objects = [o for o in (owner, *self.args, *self.kwargs.values()) if o is not None]
        for o in list(objects):
            if isinstance(o, (list, tuple)):
                objects += [item for item in o if not isinstance(item, int)]
        return objects


class Reenter:
    """An id whose __index__ calls back into the module while the call that
    converts it holds its access."""

    def __init__(self, action: Callable[[], int]):
        self.action = action

    def __index__(self) -> int:
        return self.action()


class Failing:
    """A sequence whose iteration fails after two items."""

    def __len__(self) -> int:
        return 10**9

    def __getitem__(self, i: int) -> int:
        if i == 2:
            raise LookupError("no third id")
        return 1


class World:
    """The files and instances the cases call with, made once per module.
    "train" writes "tokenizer" into the current directory, so the tests run
    inside this directory."""

    def __init__(self, root: Path):
        self.root = root
        (root / "model").write_bytes(model_bytes(**EXAMPLE))
        (root / "empty").write_bytes(model_bytes())
        (root / "cut").write_bytes(model_bytes(**EXAMPLE)[:40])
        (root / "no_oov").write_bytes(model_bytes(lookup=[(1, b"a")], texts=[(b"a", 1)]))
        (root / "train.txt").write_bytes(b"ab ab ab abc " * 40)
        self.d = tavrel.load_from_file(self.path("model"))
        self.no_oov = tavrel.load_from_file(self.path("no_oov"))
        self.fresh = tavrel.load_from_file(self.path("empty"))
        self.borrowed = Reenter(self._train_refused)
        self.resumed = Reenter(lambda: tavrel.load_from_file(self.path("missing")))

    def path(self, name: str) -> str:
        return str(self.root / name)

    def _train_refused(self) -> int:
        try:
            self.d.train(self.path("train.txt"), False, self.path("log"))
        except RuntimeError as error:
            assert str(error) == "Already borrowed"
            return 1
        raise AssertionError("train ran while decode held the instance")


# name -> the case, built from the world.
CASES: dict[str, Callable[[World], Case]] = {
    # load_from_file
    "load": lambda w: Case(tavrel.load_from_file, (w.path("model"),)),
    "load by keyword": lambda w: Case(tavrel.load_from_file, kwargs={"filename": w.path("model")}),
    "load a missing file": lambda w: Case(
        tavrel.load_from_file,
        (w.path("missing"),),
        raises=INTERNAL,
        message="Should work: os error 2",
    ),
    "load a cut file": lambda w: Case(
        tavrel.load_from_file,
        (w.path("cut"),),
        raises=INTERNAL,
        message="Should work: model file decoding error: unexpected end of data",
    ),
    "load an int": lambda w: Case(
        tavrel.load_from_file, (7,), raises=TypeError, message="argument 'filename': "
    ),
    "load without argument": lambda w: Case(
        tavrel.load_from_file, raises=TypeError, message="load_from_file() missing 1"
    ),
    "load with an unknown keyword": lambda w: Case(
        tavrel.load_from_file,
        (w.path("model"),),
        {"mode": "r"},
        raises=TypeError,
        message="load_from_file() got an unexpected keyword argument 'mode'",
    ),
    "load a lone surrogate": lambda w: Case(
        tavrel.load_from_file, ("\ud800",), raises=UnicodeEncodeError
    ),
    # encode
    "encode": lambda w: Case(w.d.encode, ("aaab aa a",)),
    "encode a long text": lambda w: Case(w.d.encode, ("aab " * 500,)),
    "encode without oov": lambda w: Case(
        w.no_oov.encode, ("ab",), raises=INTERNAL, message="a required value was absent"
    ),
    "encode bytes": lambda w: Case(
        w.d.encode, (b"aa",), raises=TypeError, message="argument 'st': "
    ),
    "encode two arguments": lambda w: Case(
        w.d.encode, ("a", "b"), raises=TypeError, message="Data.encode() takes 1 positional"
    ),
    "encode an argument twice": lambda w: Case(
        w.d.encode,
        ("a",),
        {"st": "b"},
        raises=TypeError,
        message="Data.encode() got multiple values for argument 'st'",
    ),
    "encode a lone surrogate": lambda w: Case(w.d.encode, ("a\udcff",), raises=UnicodeEncodeError),
    # decode
    "decode a list": lambda w: Case(w.d.decode, ([1, 2, 0, 1, 9, 65535],)),
    "decode a tuple": lambda w: Case(w.d.decode, ((1, 2),)),
    "decode bytes": lambda w: Case(w.d.decode, (b"\x01\x02",)),
    "decode a range": lambda w: Case(w.d.decode, (range(3),)),
    "decode 65536": lambda w: Case(
        w.d.decode,
        ([1, 65536],),
        raises=OverflowError,
        message="out of range integral type conversion attempted",
    ),
    "decode -1": lambda w: Case(w.d.decode, ([-1],), raises=OverflowError),
    "decode 2**100": lambda w: Case(w.d.decode, ([2**100],), raises=OverflowError),
    "decode a float": lambda w: Case(
        w.d.decode, ([1.0],), raises=TypeError, message="argument 'tokens': "
    ),
    "decode a str": lambda w: Case(
        w.d.decode, ("12",), raises=TypeError, message="argument 'tokens': "
    ),
    "decode a dict": lambda w: Case(
        w.d.decode,
        ({1: 2},),
        raises=TypeError,
        message="argument 'tokens': 'dict' object cannot be converted to 'Sequence'",
    ),
    "decode a failing iteration": lambda w: Case(
        w.d.decode, (Failing(),), raises=LookupError, message="no third id"
    ),
    "decode, train refused inside": lambda w: Case(w.d.decode, ([1, w.borrowed, 2],)),
    "decode, internal failure resumed": lambda w: Case(
        w.d.decode, ([w.resumed],), raises=INTERNAL, message="Should work: os error 2"
    ),
    # vocab
    "vocab": lambda w: Case(w.d.vocab),
    "vocab with an argument": lambda w: Case(w.d.vocab, (1,), raises=TypeError),
    # train (every good call saves "tokenizer" in the current directory)
    "train": lambda w: Case(w.fresh.train, (w.path("train.txt"), False, w.path("log"))),
    "train with print_logs": lambda w: Case(
        w.fresh.train, (w.path("train.txt"), True, w.path("log"))
    ),
    "train a missing file": lambda w: Case(
        w.fresh.train,
        (w.path("missing"), False, w.path("log")),
        raises=INTERNAL,
        message="Train File Not Existed: os error 2",
    ),
    "train, log in a missing directory": lambda w: Case(
        w.fresh.train,
        (w.path("train.txt"), False, w.path("none/log")),
        raises=INTERNAL,
        message="To Work: os error 2",
    ),
    "train, print_logs an int": lambda w: Case(
        w.fresh.train,
        (w.path("train.txt"), 1, w.path("log")),
        raises=TypeError,
        message="argument 'print_logs': ",
    ),
    "train without arguments": lambda w: Case(
        w.fresh.train, raises=TypeError, message="Data.train() missing 3 required"
    ),
}

WARM_UP = 100
CALLS = 3000
# Allowed growth over a whole measured batch of CALLS calls: a leak of one
# object or of one allocation per call exceeds each of these.
# A quarter of CALLS: the interpreter's own caches (3.13 keeps more of them
# on the failure path) grow by a few hundred blocks at most.
BLOCKS_SLACK = CALLS // 4
# Under the sanitizers every Python object is a malloc block of its own
# (PYTHONMALLOC=malloc), so the interpreter's own caches show up in the heap
# figure too; a leak of one object per call is still several times larger.
HEAP_SLACK = (64 if UNDER_ASAN else 16) * 1024
RSS_SLACK = 4 * 1024 * 1024


@pytest.fixture(scope="module")
def world(tmp_path_factory) -> World:
    return World(tmp_path_factory.mktemp("leaks"))


@pytest.mark.parametrize(
    "name",
    [pytest.param(n, marks=pytest.mark.slow) if n.startswith("train") else n for n in CASES],
)
def test_flat(name, world, monkeypatch):
    monkeypatch.chdir(world.root)
    case = CASES[name](world)
    watched = case.watched()
    with quiet():
        for _ in range(WARM_UP):
            case.once()
        before = Snapshot.take(watched)
        for i in range(CALLS):
            result = case.once()
            if i < 3 and result is not None:
                assert sys.getrefcount(result) == 2, "the result is referenced elsewhere"
            del result
        after = Snapshot.take(watched)

    assert after.refcounts == before.refcounts
    assert after.blocks - before.blocks < BLOCKS_SLACK
    assert after.heap - before.heap < HEAP_SLACK
    if not UNDER_ASAN:
        assert after.rss - before.rss < RSS_SLACK
