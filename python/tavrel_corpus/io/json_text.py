"""The text field of a JSON line, read as the native reader reads it
(text/json_field.h) where that reader gives up: a lone surrogate, a line
that is not UTF-8, a line only json.loads reads."""

from __future__ import annotations

import codecs
import json
import re
from collections.abc import Callable
from typing import Any

import orjson

# What a lone surrogate of a JSON string (an escaped one: json.loads pairs
# the others) is written as: a byte no UTF-8 text holds, which the decoding
# makes one U+FFFD and counts as one replaced byte, as the native reader
# writes it (text/json_field.h) and as `Tokenizer` reads a str's.
LONE_SURROGATE = b"\xff"


def _lone_surrogates(error: UnicodeError) -> tuple[bytes, int]:
    assert isinstance(error, UnicodeEncodeError)
    return LONE_SURROGATE * (error.end - error.start), error.end


codecs.register_error("tavrel.lone_surrogate", _lone_surrogates)


def _utf8(text: str) -> bytes:
    return text.encode("utf-8", "tavrel.lone_surrogate")


def _parse_json(line: memoryview) -> tuple[Any, Callable[[str], bytes]]:
    """json.loads(line), its result or its error, and the function that
    gives the bytes of one of its strings. orjson reads the lines it can,
    several times faster; a line it refuses (a bad one, or one that only
    json.loads reads, such as NaN or a lone surrogate) goes to json.loads,
    which reads it or says what is wrong. A line that is not UTF-8 is read
    as _parse_raw() says: decoded strictly here, as json.loads would read
    the bytes of a surrogate (ED A0 80) as an escaped one."""
    try:
        return orjson.loads(line), _utf8
    except ValueError:
        pass
    data = bytes(line)
    try:
        return json.loads(data.decode(json.detect_encoding(data))), _utf8
    except UnicodeDecodeError:
        return _parse_raw(data)
    except RecursionError:
        raise ValueError("nested too deeply") from None


_RAW = re.compile("[\udc80-\udcff]")


def _parse_raw(data: bytes) -> tuple[Any, Callable[[str], bytes]]:
    """A JSON line that is not UTF-8, read as the native reader reads it:
    the bytes of a string that are not UTF-8 are kept as they are, for the
    encoding to replace and count as it does in plain text. Each such byte
    becomes, in the text given to json.loads, a mark (a private-use
    character the line holds neither as itself nor as an escape) and the
    byte's lone surrogate, so that none is taken for an escaped surrogate."""
    text = data.removeprefix(b"\xef\xbb\xbf").decode("utf-8", "surrogateescape")
    lowered = text.lower()
    mark = next(
        (
            chr(code)
            for code in range(0xE000, 0xF900)
            if chr(code) not in text and f"\\u{code:04x}" not in lowered
        ),
        None,
    )
    if mark is None:
        raise ValueError("not UTF-8, and too varied to read")
    try:
        record = json.loads(_RAW.sub(lambda raw: mark + raw[0], text))
    except RecursionError:
        raise ValueError("nested too deeply") from None
    except ValueError:
        json.loads(text)  # its error, at the places of the line itself
        raise

    def raw_bytes(value: str) -> bytes:
        first, *rest = value.split(mark)
        parts = [_utf8(first)]
        for part in rest:
            parts += [bytes([ord(part[0]) - 0xDC00]), _utf8(part[1:])]
        return b"".join(parts)

    return record, raw_bytes


def record_text(line: memoryview, field: str) -> bytes | str:
    """The bytes of string field `field` of a JSON line read whole, or what
    is wrong with the line."""
    try:
        record, text_bytes = _parse_json(line)
    except ValueError as error:
        return f"not a JSON object ({error})"
    text = record.get(field) if isinstance(record, dict) else None
    if isinstance(text, str):
        return text_bytes(text)
    if not isinstance(record, dict):
        return "not a JSON object"
    return f"no field {field!r}" if field not in record else f"field {field!r} is not a string"
