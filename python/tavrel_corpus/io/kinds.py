"""What kind of input a file is: from its content where the content says
(compressed, Parquet or Arrow), else from its name.

The magic numbers are those of the formats' own specifications: gzip
(RFC 1952), bzip2 ("BZh", a block size, then the magic of a block or of the
end of the stream), xz, zstd (a frame, or a skippable frame), Parquet
("PAR1" at both ends), the Arrow IPC file format ("ARROW1" at both ends).
Plain text, JSON included, never starts with any of them but bzip2's and
Parquet's, whose longer forms text does not take.

The Arrow IPC stream format has no magic number: a stream written since
Arrow 0.15 starts with the continuation marker 0xFFFFFFFF and the length of
its first message's metadata, a multiple of 8. UTF-8 text never holds the
byte 0xFF, but ill-formed text may, so that start decides only for a file
whose name says no other kind ("arrow-stream" below); the name wins
otherwise.
"""

from __future__ import annotations

from typing import NamedTuple

KINDS = {
    ".txt": "text",
    ".json": "jsonl",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".parquet": "parquet",
    ".arrow": "arrow",
}
COMPRESSIONS = (".gz", ".bz2", ".xz", ".zst")
# Kinds read as columns of records, never through a decompressor.
COLUMNAR = ("parquet", "arrow")
PATTERN = (
    "*.txt, *.json, *.jsonl, *.ndjson (JSON Lines), *.parquet and *.arrow, names in any "
    "case, the first four also as .gz, .bz2, .xz or .zst"
)
HEAD = 10  # bytes of a file's start that sniff() looks at
TAIL = 6  # and of its end
_NAMES = {
    ".gz": "gzip-compressed data",
    ".bz2": "bzip2-compressed data",
    ".xz": "xz-compressed data",
    ".zst": "zstd-compressed data",
    "parquet": "Parquet",
    "arrow": "an Arrow IPC file",
    "arrow-stream": "an Arrow IPC stream",
}
_COLUMNAR_NAMES = {"parquet": "Parquet file", "arrow": "Arrow file"}


class Skipped(NamedTuple):
    """A file of an input folder that is not read, and why."""

    path: str
    reason: str


def kind_of(name: str) -> tuple[str, str] | None:
    """(kind, compression) that a file name says, or None."""
    stem, dot, suffix = name.lower().rpartition(".")
    if not dot:
        return None
    kind = KINDS.get("." + suffix)
    if kind is not None:
        return kind, ""
    compression = "." + suffix
    if compression not in COMPRESSIONS:
        return None
    kind = KINDS.get(stem[stem.rfind(".") :]) if "." in stem else None
    return (kind, compression) if kind is not None and kind not in COLUMNAR else None


def sniff(head: bytes, tail: bytes, size: int) -> str:
    """The compression (one of COMPRESSIONS), "parquet", "arrow" or
    "arrow-stream" that the first bytes and the last of a file of `size`
    bytes show, or ""."""
    if head[:2] == b"\x1f\x8b":
        return ".gz"
    if head[:6] == b"\xfd7zXZ\x00":
        return ".xz"
    if head[:4] == b"\x28\xb5\x2f\xfd" or (
        len(head) >= 4 and 0x50 <= head[0] <= 0x5F and head[1:4] == b"\x2a\x4d\x18"
    ):
        return ".zst"
    if (
        head[:3] == b"BZh"
        and head[3:4].isdigit()
        and head[4:10] in (b"\x31\x41\x59\x26\x53\x59", b"\x17\x72\x45\x38\x50\x90")
    ):
        return ".bz2"
    if size >= 8 and head[:4] == b"PAR1" and tail[-4:] == b"PAR1":
        return "parquet"
    if size >= 12 and head[:6] == b"ARROW1" and tail[-6:] == b"ARROW1":
        return "arrow"
    if head[:4] == b"\xff\xff\xff\xff" and len(head) >= 8:
        length = int.from_bytes(head[4:8], "little")
        if 0 < length < 1 << 31 and length % 8 == 0:
            return "arrow-stream"
    return ""


def content_name(content: str) -> str:
    """How a message names what sniff() found."""
    return _NAMES[content]


def overrides_name(content: str) -> bool:
    """Whether what sniff() found decides over what a file's name says."""
    return bool(content) and content != "arrow-stream"


def settle(name: str, content: str | None, direct: bool) -> tuple[str, str] | str:
    """(kind, compression) of a file from its name and its content (what
    sniff() found, None when unread), or why a file of a folder is not read
    (a file named directly is read as text when nothing says otherwise)."""
    named = kind_of(name)
    if content in COLUMNAR:
        return content, ""
    if content == "arrow-stream":
        return named if named is not None else ("arrow", "")
    if content:
        inner = named[0] if named else None
        if inner in COLUMNAR:
            return (
                f"its content is {content_name(content)}: decompress the {_COLUMNAR_NAMES[inner]}"
            )
        if inner is None and not direct:
            return f"its content is {content_name(content)}, but its name says no kind of input"
        return inner or "text", content
    if named is not None:
        # A name that says a compression the content lacks: the reader then
        # says what the content is not.
        return named
    return ("text", "") if direct else "its name says no kind of input"
