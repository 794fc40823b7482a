"""Shared fixtures: model files written byte by byte, and a way to spot the
internal-failure exception without a name to import (the module does not
publish its class)."""

from __future__ import annotations

import ctypes
import os
import struct
import subprocess
import sys
from collections.abc import Callable, Iterable
from pathlib import Path

import pytest

import tavrel

# Real text for the larger tests, beside the repository; tests using it skip
# when it is absent.
CORPUS_DIR = Path(__file__).resolve().parents[3] / "shared" / "corpus"


def pytest_report_header() -> str:
    """Which copy of the package the run tests: the installed wheel, or the
    checkout's own files under the editable install of scripts/dev.sh."""
    import tavrel_corpus

    return f"tavrel_corpus: {Path(tavrel_corpus.__file__).resolve().parent}"


def model_bytes(
    lookup: Iterable[tuple[int, bytes]] = (),
    merges: Iterable[tuple[int, int, int]] = (),
    texts: Iterable[tuple[bytes, int]] = (),
) -> bytes:
    """The model file of the given entries, in the given order, duplicates
    kept: lookup as (id, bytes), merges as (first, second, merged), texts as
    (UTF-8 bytes, id)."""
    lookup, merges, texts = list(lookup), list(merges), list(texts)
    out = [struct.pack("<Q", len(lookup))]
    out += [struct.pack("<HQ", i, len(b)) + b for i, b in lookup]
    out.append(struct.pack("<Q", len(merges)))
    out += [struct.pack("<HHH", *m) for m in merges]
    out.append(struct.pack("<Q", len(texts)))
    out += [struct.pack("<Q", len(t)) + t + struct.pack("<H", i) for t, i in texts]
    return b"".join(out)


EMPTY_MODEL = model_bytes()

# The worked example of the model file: 87 bytes.
EXAMPLE = dict(
    lookup=[(0, b""), (1, b"a"), (2, b"aa")],
    merges=[(1, 1, 2)],
    texts=[(b"oov", 0), (b"a", 1)],
)


def is_internal_failure(error: BaseException) -> bool:
    cls = type(error)
    return (
        cls.__name__ == "InternalFailureException"
        and cls.__module__ == "tavrel_runtime"
        and cls.__bases__ == (BaseException,)
    )


def drop_file_permission_override() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


def require_permission_bits() -> None:
    """Skips unless a child can be made to respect permission bits."""
    if os.geteuid() != 0:
        return
    probe = subprocess.run(
        [sys.executable, "-c", "pass"],
        preexec_fn=drop_file_permission_override,
        capture_output=True,
    )
    if probe.returncode != 0:
        pytest.skip("running as root and cannot drop CAP_DAC_OVERRIDE")


@pytest.fixture
def write_model(tmp_path: Path) -> Callable[..., str]:
    """write_model(data, name="model") writes raw bytes and returns the path."""

    def write(data: bytes, name: str = "model") -> str:
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)

    return write


@pytest.fixture
def load(write_model) -> Callable[..., tavrel.Data]:
    """load(lookup=..., merges=..., texts=...) loads a model of those entries."""

    def build(**entries) -> tavrel.Data:
        return tavrel.load_from_file(write_model(model_bytes(**entries), "built-model"))

    return build


@pytest.fixture
def empty(load) -> tavrel.Data:
    return load()


@pytest.fixture
def sample(load) -> tavrel.Data:
    """0 -> empty, 1 -> a, 2 -> b, 4 -> ab, 9 -> the lone byte E2; "oov" -> 0."""
    return load(
        lookup=[(0, b""), (1, b"a"), (2, b"b"), (4, b"ab"), (9, b"\xe2")],
        texts=[(b"oov", 0), (b"a", 1), (b"b", 2)],
    )


@pytest.fixture
def internal_failure(tmp_path: Path) -> Callable[[], BaseException]:
    """Returns a function that provokes one internal failure (loading a
    missing file) and hands back the exception."""

    def provoke() -> BaseException:
        try:
            tavrel.load_from_file(str(tmp_path / "no-such-model"))
        except BaseException as error:  # noqa: B036 - the point of the fixture
            return error
        raise AssertionError("loading a missing file did not fail")

    return provoke
