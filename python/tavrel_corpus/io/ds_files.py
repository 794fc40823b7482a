"""datatrove's tokenized files, written without datatrove.

A shard of the "datatrove" layout is what datatrove's `DocumentTokenizer`
step writes for one task with `shuffle_documents=False`, file for file and
byte for byte:

- `NNNNN_unshuffled.ds`: the ids, little-endian uint16;
- `NNNNN_unshuffled.ds.index`: the token offset after each document,
  little-endian uint64;
- `NNNNN_unshuffled.ds.metadata`: three lines without a final line feed,
  `NAME|2` (the tokenizer's name and the bytes per id), the number of ids,
  and that number as `humanize.metric(n, unit="T")` writes it ("1.23 MT").

NNNNN numbers the shards as the step numbers its tasks, so datatrove's
readers (`DocumentTokenizerMerger`, `DatatroveFolderDataset`), which take
the `*.ds` files of a folder in name order, read the shards in order.
"""

from __future__ import annotations

import math

TOKEN_SIZE = 2  # bytes per id: tavrel ids are below 65,536
_PREFIXES = "kMGTPEZYRQ"


def ds_names(index: int) -> list[str]:
    """The files of shard `index`: the ids, the document ends, the metadata."""
    name = f"{index:05d}_unshuffled.ds"
    return [name, name + ".index", name + ".metadata"]


def metric(value: int, unit: str = "T") -> str:
    """`value` as `humanize.metric(value, unit)` writes it, which is what
    the step writes: humanize's own text where it is installed (its
    rounding differs between releases), else `metric_without_humanize`."""
    try:
        import humanize
    except ImportError:
        return metric_without_humanize(value, unit)
    return str(humanize.metric(value, unit=unit))


def metric_without_humanize(value: int, unit: str = "T") -> str:
    """`value` with an SI prefix and three significant digits, the text of
    humanize 4.16's `metric(value, unit)` for a count (an int of 0 or
    more), whose steps this follows, float rounding included ("100.0 kT"
    for 99,950)."""
    exponent = int(math.floor(math.log10(value))) if value else 0
    if exponent >= 33:  # humanize writes these in scientific notation
        raise ValueError(f"{value} is too large for a token count")
    bucket = exponent // 3 * 3
    scaled = value / 10**bucket
    digits = max(0, 2 - exponent % 3)
    if exponent < 30 and round(scaled, digits) >= 1000:
        exponent += 3 - exponent % 3
        scaled /= 10 ** (exponent // 3 * 3 - bucket)
        digits = max(0, 2 - exponent % 3)
    prefix = _PREFIXES[exponent // 3 - 1] if exponent >= 3 else ""
    return f"{scaled:.{digits}f} {prefix}{unit}"


def ds_metadata(name: str, tokens: int) -> bytes:
    """The `.ds.metadata` of a file of `tokens` ids made with the tokenizer
    `name` (datatrove writes it as text in UTF-8)."""
    lines = [f"{name}|{TOKEN_SIZE}", str(tokens), metric(tokens)]
    return "\n".join(lines).encode("utf-8", "surrogateescape")
