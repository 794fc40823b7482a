"""The inputs of the command: their bad records and damaged files, the
readers of JSON Lines and Parquet against the libraries' own, the listing
of inputs and what a resume checks of them."""

from __future__ import annotations

import hashlib
import json
import os
import random
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tavrel_corpus import _codec
from tavrel_corpus.errors import CorpusError
from tavrel_corpus.io import documents as reading
from tavrel_corpus.io import inputs as inputs_module
from tavrel_corpus.io.cuts import Segment
from tavrel_corpus.io.fingerprints import fingerprint_of
from tavrel_corpus.io.inputs import Input, find_inputs
from tavrel_corpus.pipeline.workers import read_files

from .helpers import (
    SMALL,
    WORDS,
    compress,
    json_bytes,
    kill_after_shards,
    output_of,
    start,
    string_array,
    tavrel_corpus,
    write_parquet,
)

# (case, file name, its content or a function of the folder making it, message)
BAD_RECORDS = [
    (
        "invalid JSON",
        "r.jsonl",
        b'{"text": "a"}\n{"text": \n',
        "r.jsonl, line 2: not a JSON object",
    ),
    (
        "no text field",
        "r.jsonl",
        b'{"text": "a"}\n\n{"body": "a"}\n',
        "r.jsonl, line 3: no field 'text'",
    ),
    (
        "text not a string",
        "r.ndjson",
        b'{"text": 5}\n{"text": "a"}\n',
        "line 1: field 'text' is not a string",
    ),
    ("not an object", "r.jsonl", b'{"text": "a"}\n[1]\n', "line 2: not a JSON object"),
    (
        "nested too deeply",
        "r.jsonl",
        b'{"text": "a"}\n{"a": ' + b"[" * 100_000 + b"]" * 100_000 + b', "text": "b"}\n',
        "line 2: not a JSON object (nested too deeply)",
    ),
    (
        "null row",
        "p.parquet",
        lambda path: write_parquet(path, ["a", "b", None]),
        "p.parquet, row 3: field 'text' is null",
    ),
    (
        "row not UTF-8",
        "p.parquet",
        lambda path: pytest.importorskip("pyarrow.parquet").write_table(
            pytest.importorskip("pyarrow").table({"text": string_array([b"a", b"b\xff", b"c"])}),
            path,
        ),
        "p.parquet, row 2: field 'text' is not UTF-8",
    ),
]
BAD_FILES = [
    ("not gzip", "r.jsonl.gz", b'{"text": "a"}\n', "cannot be read as JSON Lines in gz form"),
    ("not zstd", "r.txt.zst", b"plain text", "cannot be read as text in zst form"),
    ("not xz", "r.txt.xz", b"plain text", "cannot be read as text in xz form"),
    (
        "cut short",
        "r.jsonl.bz2",
        lambda path: path.write_bytes(compress(b'{"text": "a"}\n' * 100, ".bz2")[:-20]),
        "in bz2 form",
    ),
    ("not Parquet", "p.parquet", b"plain text", "cannot be read as a Parquet file"),
    (
        "no such column",
        "p.parquet",
        lambda path: (
            path.write_bytes(b"")
            or write_parquet(path.with_name("q.parquet"), ["a"])
            or path.unlink()
            or path.with_name("q.parquet").rename(path)
            or None
        ),
        None,
    ),
]


class TestInputs:
    @pytest.mark.parametrize(
        "case, name, content, message",
        BAD_RECORDS + BAD_FILES,
        ids=[c[0] for c in BAD_RECORDS + BAD_FILES],
    )
    def test_bad_input_stops_with_its_place(self, tmp_path, model, case, name, content, message):
        path = tmp_path / "in" / name
        path.parent.mkdir()
        if callable(content):
            content(path)
        else:
            path.write_bytes(content)
        if message is None:  # read with a field the file lacks
            result = tavrel_corpus(
                "encode", model, path, "--out", tmp_path / "o", "--text-field", "body"
            )
            assert result.returncode == 1 and "has no column 'body'" in result.stderr
            return
        result = tavrel_corpus("encode", model, path, "--out", tmp_path / "o")
        assert result.returncode == 1, result.stderr
        assert message in result.stderr and str(path) in result.stderr
        assert result.stderr.rstrip().splitlines()[-1].startswith("tavrel-corpus: ")
        skipping = tavrel_corpus(
            "encode", model, path, "--out", tmp_path / "s", "--skip-bad-records"
        )
        if (case, name, content, message) in BAD_RECORDS:
            assert skipping.returncode == 0, skipping.stderr
            manifest, _ = output_of(tmp_path / "s")
            assert manifest["skipped_records"] == 1 and manifest["documents"] >= 1
        else:
            assert skipping.returncode == 1 and message in skipping.stderr

    @pytest.mark.parametrize("large", [False, True])
    @pytest.mark.parametrize("start, stop", [(0, 6), (2, 5), (5, 6), (3, 3)])
    def test_parquet_rows_are_the_bytes_of_their_strings(self, large, start, stop):
        """Rows cut from the column's buffers: slices (an offset into the
        buffers), nulls, empty strings, 64-bit offsets."""
        pyarrow = pytest.importorskip("pyarrow", reason="needs pyarrow")
        texts = ["caf\u00e9", None, "", "\U0001f600 b", None, "end"]
        column = pyarrow.array(texts, pyarrow.large_string() if large else pyarrow.string())
        column = column.slice(start, stop - start)
        expected = [None if t is None else t.encode() for t in texts[start:stop]]
        assert list(reading._column_texts(pyarrow, column)) == expected
        empty = pyarrow.array(["", None, ""], pyarrow.string())
        assert list(reading._column_texts(pyarrow, empty)) == [b"", None, b""]
        bad = list(reading._column_texts(pyarrow, string_array([b"a", b"\xe2\x82", b""], large)))
        assert bad[0] == b"a" and isinstance(bad[1], UnicodeDecodeError) and bad[2] == b""

    @pytest.mark.parametrize("block", [1, 5, 64, 1 << 20])
    def test_json_lines_read_in_blocks_are_those_of_json_loads(self, tmp_path, monkeypatch, block):
        """Each line, read in blocks of any size and parsed by orjson where it
        can be, gives the document or the error json.loads gives that line
        (without its line feed); in a line that is not UTF-8, the bytes of
        the text that are not are kept as they are."""
        lines = [
            b'{"text": "a"}\n',
            b' {"text": "b\\u00e9"} \r\n',
            b"\x0c\n",
            b"\n",
            b'{"text": "\\ud800 lone"}\n',
            b'{"text": "\xed\xa0\x80 encoded"}\n',
            b'\xef\xbb\xbf{"text": "after a BOM"}\n',
            b'{"text": "c"} {"text": "d"}\n',
            b'{"text": \n',
            b'{"text": "\xff"}\n',
            b'{"text": "e", "text": "f"}\n',
            b'{"text": "g", "text": 5}\n',
            b'{"text": 5, "text": "h"}\n',
            b'{"x": 1e400, "y": -1e-400, "text": "i"}\n',
            b'{"x": 123456789012345678901234567890, "text": "j"}\n',
            b'{"x": NaN, "text": "k"}\n',
            b'{"x": [' + b"[" * 500 + b"]" * 500 + b'], "text": "l"}\n',
            b'{"text": "m\\u0000\\/\\b\\ud83d\\ude00"}\r\n',
            b'{"text": "a\x00"}\n',
            b'{"text": "n",}\n',
            b"[1,\n",
            b"2]\n",
            b'"a\tb"\n',
            b"NaN\n",
            b'{"text": "' + b"long " * 40 + b'"}',
        ]
        data = b"".join(lines)
        path = tmp_path / "r.jsonl"
        path.write_bytes(data)
        expected: list[object] = []
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            raw = False
            try:
                # Strictly: the bytes of a surrogate are not UTF-8.
                record = json.loads(line.removesuffix(b"\n").decode(json.detect_encoding(line)))
            except UnicodeDecodeError:
                record = json.loads(line.removesuffix(b"\n").decode("utf-8", "surrogateescape"))
                raw = True
            except ValueError as error:
                expected.append((number, str(error)))
                continue
            text = record.get("text") if isinstance(record, dict) else None
            expected.append(
                (text.encode("utf-8", "surrogateescape") if raw else json_bytes(text))
                if isinstance(text, str)
                else number
            )

        monkeypatch.setattr(reading, "LINES_BLOCK", block)
        source = Input(path, len(data), "", "jsonl")
        tally = reading.Tally()
        got: list[object] = []
        options = reading.ReadOptions(skip_bad_records=True)
        original_bad = reading._bad

        def bad(source, where, what, options, tally):
            number = int(where.removeprefix("line "))
            got.append(
                (number, what.removeprefix("not a JSON object (")[:-1]) if "(" in what else number
            )
            original_bad(source, where, what, options, tally)

        monkeypatch.setattr(reading, "_bad", bad)
        for segment in reading.read_segments(source, options, 1 << 16, tally):
            got.append(segment.data)
        assert got == expected and tally.skipped == sum(not isinstance(e, bytes) for e in expected)

    @pytest.mark.parametrize(
        "line, plain",
        [
            (b'{"text": "a\\n\\u00e9\\ud83d\\ude00\\/"}', True),
            (b' {"id": [1, -2.5e3, {"text": 7}], "text": "x", "n": null} \r', True),
            (b'{"text": "e", "text": "f"}', True),
            (b'{"text": "\xc3\xa9\xf0\x9f\x98\x80 raw"}', True),
            (b'{"text": "\\ud800 lone"}', True),
            (b'{"text": "\\udc00 lone"}', True),
            (b'{"te\\u0078t": "escaped key"}', False),
            (b'{"text": "\xed\xa0\x80 encoded surrogate"}', True),
            (b'{"text": "\xff\xe2\x82 \\u00e9 not UTF-8"}', True),
            (b'{"text": "a", \xff "b": 1}', False),
            (b'{"x": NaN, "text": "k"}', False),
            (b'{"x": ' + b"1" * 101 + b', "text": "j"}', False),
            (b'{"x": ' + b"[" * 64 + b"]" * 64 + b', "text": "l"}', False),
            (b'{"text": "a"} x', False),
            (b'{"text": "a",}', False),
            (b'{"text": 5}', False),
            (b"", False),
        ],
    )
    def test_json_text_field_takes_the_plain_records(self, line, plain):
        """The fast reader gives the field of a plain record, and leaves any
        other line to the full JSON reader."""
        assert (_codec.json_text_field(line, "text") is not None) == plain

    @settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(data=st.data())
    def test_json_text_field_finds_what_json_loads_finds(self, data):
        """Where the fast reader gives a text, it is the one json.loads finds
        in the line; records written by json.dumps (ASCII or not) are all
        plain. Lines damaged byte by byte probe the grammar's edges."""
        leaf = (
            st.none()
            | st.booleans()
            | st.integers()
            | st.floats(allow_nan=False, allow_infinity=False)
            | st.text()
        )
        value = st.recursive(
            leaf,
            lambda inner: (
                st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3)
            ),
            max_leaves=8,
        )
        record = data.draw(st.dictionaries(st.sampled_from(["text", "id", "meta"]), value))
        if data.draw(st.booleans()):
            record["text"] = data.draw(st.text())
        ascii = data.draw(st.booleans())
        line = json.dumps(record, ensure_ascii=ascii).encode("utf-8", "surrogatepass")
        expected = record.get("text")
        if isinstance(expected, str):
            assert _codec.json_text_field(line, "text") == expected.encode()
        for _ in range(data.draw(st.integers(0, 3))):
            at = data.draw(st.integers(0, len(line)))
            byte = data.draw(st.sampled_from(b'"\\{}[],:0-eu \x00\x1f\x80\xed\xff'))
            cut = data.draw(st.integers(0, 1))
            line = line[:at] + bytes([byte]) + line[at + cut :]
        fast = _codec.json_text_field(line, "text")
        if fast is None:
            return
        assert fast == reading.record_text(memoryview(line), "text")
        try:
            record = json.loads(line.decode(json.detect_encoding(line)))
        except UnicodeDecodeError:
            return  # not UTF-8: what the Python reader gives is checked below
        assert isinstance(record, dict) and isinstance(record["text"], str)
        assert fast == json_bytes(record["text"])

    @pytest.mark.parametrize("key", [b"text", b"\\u0074ext"])  # native reader; Python one
    def test_a_surrogate_escaped_or_as_bytes_is_read_by_its_own_rule(self, key):
        """The bytes of a surrogate are no UTF-8, kept for the decoding to
        replace each; an escaped lone one is one byte 0xFF, one U+FFFD."""
        line = b'{"' + key + b'": "a\xed\xa0\x80b\\ud800c"}'
        assert reading.record_text(memoryview(line), "text") == b"a\xed\xa0\x80b\xffc"
        if key == b"text":
            assert _codec.json_text_field(line, "text") == b"a\xed\xa0\x80b\xffc"

    @settings(max_examples=300, deadline=None)
    @given(
        text=st.text(),
        ascii=st.booleans(),
        raw=st.lists(st.tuples(st.integers(0, 10**6), st.binary(min_size=1, max_size=3))),
    )
    def test_bytes_not_utf8_are_kept_alike_by_both_readers(self, text, ascii, raw):
        """Bytes that are not UTF-8 inside a JSON string: the native reader
        and the Python one (which reads a line with an escaped key) keep
        them as they are, beside any escape, and agree on every line."""
        body = json.dumps(text, ensure_ascii=ascii)[1:-1].encode("utf-8", "surrogatepass")
        for at, data in raw:
            at %= len(body) + 1
            body = body[:at] + data + body[at:]
        fast = _codec.json_text_field(b'{"text": "' + body + b'"}', "text")
        slow = reading.record_text(memoryview(b'{"\\u0074ext": "' + body + b'"}'), "text")
        if fast is not None:
            assert fast == slow
        if not raw:
            assert slow == text.encode("utf-8", "surrogatepass")

    @pytest.mark.parametrize("change", ["grown", "shrunk", "removed"])
    def test_a_file_changed_after_listing_is_refused_where_it_is_read(self, tmp_path, change):
        path = tmp_path / "a.txt"
        path.write_bytes(b"the cat sat\n")
        (whole,) = [
            w
            for w in [
                reading.whole_file(i, reading.ReadOptions(), 1 << 10) for i in find_inputs([path])
            ]
            if w is not None
        ]
        assert read_files([[whole]]) == [[Segment(b"the cat sat\n", True, True)]]
        if change == "removed":
            path.unlink()
        else:
            path.write_bytes(b"the cat sat on the mat\n" if change == "grown" else b"the cat\n")
        with pytest.raises(CorpusError) as error:
            read_files([[whole]])
        message = "cannot be read as text" if change == "removed" else "changed while it was read"
        assert message in str(error.value) and str(path) in str(error.value)

    @pytest.mark.parametrize("batch", [1, 3, 1000])
    def test_inputs_come_in_path_order_with_their_fingerprints(self, tmp_path, monkeypatch, batch):
        """Whatever the batches their files are examined in."""
        monkeypatch.setattr(inputs_module, "EXAMINE_BATCH", batch)
        names = [
            "b/z.txt",
            "a.TXT",
            "b/a/c.jsonl.gz",
            "b-c.txt",
            "b/y.md",
            "ab/x.ndjson",
            "b/a.txt",
        ]
        for k, name in enumerate(names):
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).write_bytes(b"x" * k)
        found = find_inputs([tmp_path, tmp_path / "b" / "y.md"])
        expected = [
            ("a.TXT", "text", ""),
            ("ab/x.ndjson", "jsonl", ""),
            ("b/a/c.jsonl.gz", "jsonl", ".gz"),
            ("b/a.txt", "text", ""),
            ("b/z.txt", "text", ""),
            ("b-c.txt", "text", ""),
            ("b/y.md", "text", ""),  # named directly
        ]
        assert [(i.path, i.kind, i.compression) for i in found] == [
            (str(tmp_path / name), kind, compression) for name, kind, compression in expected
        ]
        for i in found:
            data = Path(i.path).read_bytes()
            assert i.size == len(data)
            assert i.fingerprint == hashlib.sha256(str(len(data)).encode() + data).hexdigest()

    def test_small_text_files_are_only_looked_up(self, tmp_path):
        """Their fingerprints are left to the reading: fingerprint_of() of
        the bytes read, the same as the listing's, whole or sampled."""
        sizes = {"a.txt": 0, "b.txt": 100, "c.txt": 101, "d.jsonl": 50, "e.txt.gz": 50}
        for name, size in sizes.items():
            (tmp_path / name).write_bytes(b"x" * size)
        found = find_inputs([tmp_path], unread_text=100)
        assert [i.fingerprint is None for i in found] == [True, True, False, False, False]
        rng = random.Random(3)
        for size in (0, 1, 1 << 20, (1 << 20) + 1, 3 << 20):
            data = rng.randbytes(size)
            path = tmp_path / "sized.txt"
            path.write_bytes(data)
            assert fingerprint_of(data) == inputs_module.examine(str(path)).fingerprint

    @pytest.mark.parametrize("change", [None, "an encoded file"])
    def test_resume_checks_the_small_files_read_before(self, tmp_path, model, change):
        """Small text files get their fingerprints as the workers read them,
        so a stopped run's manifest has them for the files read so far: a
        resume checks those, and gives the bytes of a run never stopped."""
        corpus = tmp_path / "many"
        rng = random.Random(5)
        for k in range(1500):
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(20, 60)))
            (corpus / f"{k // 100:02d}").mkdir(parents=True, exist_ok=True)
            (corpus / f"{k // 100:02d}" / f"{k:04d}.txt").write_text(words + "\n")
        args = ("encode", model, corpus, "--workers", 2, *SMALL)
        whole = tavrel_corpus(*args, "--out", tmp_path / "whole")
        assert whole.returncode == 0, whole.stderr
        out = tmp_path / "ids"
        run = start(*args, "--out", out)
        kill_after_shards(run, out, 1)
        manifest = json.loads((out / "manifest.json").read_text())
        if not manifest["complete"]:
            assert None in [i["fingerprint"] for i in manifest["inputs"]]
        if change:
            first = corpus / "00" / "0000.txt"
            first.write_bytes(first.read_bytes().swapcase())
            refused = tavrel_corpus(*args, "--out", out, "--resume")
            assert refused.returncode == 1 and "0000.txt (its content" in refused.stderr
            return
        result = tavrel_corpus(*args, "--out", out, "--resume")
        assert result.returncode == 0, result.stderr
        assert output_of(out) == output_of(tmp_path / "whole")

    def test_a_folder_deeper_than_the_recursion_limit_is_searched(self, tmp_path):
        """With the limit lowered to 100 frames above this test's, rather
        than a tree of 1,000 levels that shutil.rmtree, which recurses too,
        could not remove."""
        deep = tmp_path.joinpath(*["d"] * 150)
        deep.mkdir(parents=True)
        (deep / "a.txt").write_text("the cat\n")
        (tmp_path / "b.txt").write_text("sat\n")
        depth, frame = 0, sys._getframe()
        while frame is not None:
            depth, frame = depth + 1, frame.f_back
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(depth + 100)
        try:
            found = find_inputs([tmp_path])
        finally:
            sys.setrecursionlimit(limit)
        assert [i.path for i in found] == [str(tmp_path / "b.txt"), str(deep / "a.txt")]

    @pytest.mark.parametrize("how", ["named twice", "through a link", "late in a long listing"])
    def test_an_input_reached_twice_is_refused(self, tmp_path, model, how):
        (tmp_path / "d").mkdir()
        (tmp_path / "d" / "a.txt").write_text("the cat\n")
        if how == "named twice":
            inputs = [tmp_path / "d" / "a.txt", tmp_path / "d"]
        else:
            if how == "late in a long listing":
                # The workers encode the first files' pieces while the
                # listing goes on to the link; their ids must not land.
                for k in range(5000):
                    (tmp_path / "d" / f"f{k:04}.txt").write_text(f"the cat sat {k}\n" * 40)
            os.symlink(tmp_path / "d" / "a.txt", tmp_path / "d" / "z.txt")
            inputs = [tmp_path / "d"]
        result = tavrel_corpus("encode", model, *inputs, "--out", tmp_path / "o")
        assert result.returncode == 1 and "is named twice" in result.stderr
        assert not (tmp_path / "o").exists()
