#!/usr/bin/env python3
"""Generates src/text/grapheme_table.inc from the Unicode data files.

Reads the Grapheme_Cluster_Break property (auxiliary/GraphemeBreakProperty.txt)
and Extended_Pictographic (emoji/emoji-data.txt) of one Unicode version and
writes a two-stage table from code point to a property byte:

    low 4 bits  Grapheme_Cluster_Break value (enum GraphemeBreak below)
    bit 4       Extended_Pictographic (kExtPict)

Stage one maps cp >> SHIFT to a block number; stage two holds the distinct
blocks of 1 << SHIFT property bytes back to back:

    prop = kGraphemeBlocks[(kGraphemeBlockIndex[cp >> SHIFT] << SHIFT)
                           | (cp & ((1 << SHIFT) - 1))]

SHIFT is the block size that makes the two stages smallest together.

The table is committed so that every build segments alike, whatever Unicode
version the build machine has. Regenerating with another version is a
deliberate change: tests/data/GraphemeBreakTest.txt must be replaced by the
file of the same version.

Usage: tools/gen_grapheme_table.py [--unicode-dir /usr/share/unicode]
                                   [--version 15.0.0] [--output PATH]
"""

import argparse
import os
import re
import sys

# Order fixes the numeric values; Other must be 0 (the default of every code
# point that the data file does not list).
BREAK_VALUES = [
    "Other",
    "CR",
    "LF",
    "Control",
    "Extend",
    "ZWJ",
    "Regional_Indicator",
    "Prepend",
    "SpacingMark",
    "L",
    "V",
    "T",
    "LV",
    "LVT",
]
ENUM_NAMES = {
    "Other": "kOther",
    "CR": "kCR",
    "LF": "kLF",
    "Control": "kControl",
    "Extend": "kExtend",
    "ZWJ": "kZWJ",
    "Regional_Indicator": "kRegionalIndicator",
    "Prepend": "kPrepend",
    "SpacingMark": "kSpacingMark",
    "L": "kL",
    "V": "kV",
    "T": "kT",
    "LV": "kLV",
    "LVT": "kLVT",
}
EXT_PICT = 0x10
MAX_CP = 0x110000

LINE_RE = re.compile(
    r"^([0-9A-Fa-f]{4,6})(?:\.\.([0-9A-Fa-f]{4,6}))?\s*;\s*([A-Za-z_]+)\s*(?:#.*)?$"
)


def read_ranges(path, version):
    """Yields (first, last, value) for every data line of a UCD file."""
    short_version = ".".join(version.split(".")[:2])
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    # The version stands in the leading comment: "Name-15.0.0.txt" in the UCD
    # files, "Emoji Version 15.0" in emoji-data.txt.
    header = "\n".join(l for l in lines[:12] if l.startswith("#"))
    if f"-{version}.txt" not in header and f"Version {short_version} " not in header:
        sys.exit(f"{path}: not the data of Unicode {version}")
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = LINE_RE.match(line)
        if not m:
            sys.exit(f"{path}: cannot parse line {line!r}")
        first = int(m.group(1), 16)
        last = int(m.group(2), 16) if m.group(2) else first
        yield first, last, m.group(3)


def build_properties(unicode_dir, version):
    props = bytearray(MAX_CP)
    gbp = os.path.join(unicode_dir, "auxiliary", "GraphemeBreakProperty.txt")
    for first, last, value in read_ranges(gbp, version):
        code = BREAK_VALUES.index(value)
        for cp in range(first, last + 1):
            if props[cp]:
                sys.exit(f"{gbp}: U+{cp:04X} listed twice")
            props[cp] = code
    emoji = os.path.join(unicode_dir, "emoji", "emoji-data.txt")
    for first, last, value in read_ranges(emoji, version):
        if value != "Extended_Pictographic":
            continue
        for cp in range(first, last + 1):
            # The segmenter tests ExtPict only on code points whose break
            # value is Other; make sure no other combination exists.
            if props[cp] != 0:
                sys.exit(
                    f"U+{cp:04X} is Extended_Pictographic with break value "
                    f"{BREAK_VALUES[props[cp]]}"
                )
            props[cp] |= EXT_PICT
    # The segmenter's ASCII path assumes these values; U+200D is the only ZWJ.
    for cp in range(0x80):
        expected = (
            "CR"
            if cp == 0x0D
            else "LF"
            if cp == 0x0A
            else "Control"
            if cp < 0x20 or cp == 0x7F
            else "Other"
        )
        if props[cp] != BREAK_VALUES.index(expected):
            sys.exit(f"U+{cp:04X}: unexpected break value {BREAK_VALUES[props[cp]]}")
    zwj = [cp for cp in range(MAX_CP) if props[cp] == BREAK_VALUES.index("ZWJ")]
    if zwj != [0x200D]:
        sys.exit(f"unexpected ZWJ code points {zwj}")
    return props


def split_blocks(props, shift):
    size = 1 << shift
    blocks = {}
    index = []
    for start in range(0, MAX_CP, size):
        block = bytes(props[start : start + size])
        index.append(blocks.setdefault(block, len(blocks)))
    return index, list(blocks)


def best_split(props):
    best = None
    for shift in range(5, 11):
        index, blocks = split_blocks(props, shift)
        index_width = 1 if len(blocks) <= 256 else 2
        total = len(index) * index_width + len(blocks) * (1 << shift)
        if best is None or total < best[0]:
            best = (total, shift, index, blocks, index_width)
    return best[1:]


def format_array(values, per_line, width):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(f"{v:{width}}" for v in values[i : i + per_line]) + ",")
    return "\n".join(lines)


def render(props, version, unicode_dir):
    shift, index, blocks, index_width = best_split(props)
    index_type = "std::uint8_t" if index_width == 1 else "std::uint16_t"
    stage2 = [b for block in blocks for b in block]
    enum_lines = "\n".join(
        f"  {ENUM_NAMES[name]} = {code}," for code, name in enumerate(BREAK_VALUES)
    )
    return f"""\
// GENERATED BY tools/gen_grapheme_table.py; DO NOT EDIT.
// Command: tools/gen_grapheme_table.py --unicode-dir {unicode_dir} --version {version}
//
// Grapheme_Cluster_Break and Extended_Pictographic of Unicode {version}, from
// GraphemeBreakProperty.txt and emoji-data.txt. Each code point has one
// property byte: the low four bits hold its GraphemeBreak value, bit 4
// (kExtPict) is set for Extended_Pictographic, which only occurs with kOther.
// Two stages: kGraphemeBlockIndex maps cp >> kGraphemeBlockShift to a block
// number, kGraphemeBlocks holds the distinct blocks back to back
// ({len(blocks)} blocks of {1 << shift} bytes).
// Included by grapheme.cc inside its own namespace.

enum GraphemeBreak : std::uint8_t {{
{enum_lines}
}};

inline constexpr std::uint8_t kGraphemeBreakMask = 0x0F;
inline constexpr std::uint8_t kExtPict = 0x{EXT_PICT:02X};
inline constexpr int kGraphemeBlockShift = {shift};

inline constexpr {index_type} kGraphemeBlockIndex[{len(index)}] = {{
{format_array(index, 16, 3)}
}};

inline constexpr std::uint8_t kGraphemeBlocks[{len(stage2)}] = {{
{format_array(stage2, 16, 2)}
}};
"""


def table_arguments(description, table):
    """The options of a table generator: the Unicode data folder and
    version, and the output, src/text/`table` by default."""
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--unicode-dir", default="/usr/share/unicode")
    parser.add_argument("--version", default="15.0.0")
    parser.add_argument("--output", default=os.path.join(here, "..", "src", "text", table))
    return parser.parse_args()


def main():
    args = table_arguments(__doc__.splitlines()[0], "grapheme_table.inc")
    props = build_properties(args.unicode_dir, args.version)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(render(props, args.version, args.unicode_dir))


if __name__ == "__main__":
    main()
