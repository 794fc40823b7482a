"""A literal model of training and encoding for small texts, used as the oracle
of the end-to-end tests.

It follows the algorithm word for word (recount before every choice) and
handles text whose grapheme clusters are single code points or CR LF, which is
all the hand-made texts of the tests use.
"""

from __future__ import annotations

CHUNK_SIZE = 3_067_833
BANNER = (
    "--------------------------------------------- \n"
    " Saved Successfully \n"
    "---------------------------------------------\n"
)
SEPARATOR = "\n" + "-" * 83 + "\n"


def clusters(text: str) -> list[str]:
    out: list[str] = []
    i = 0
    while i < len(text):
        if text.startswith("\r\n", i):
            out.append("\r\n")
            i += 2
        else:
            out.append(text[i])
            i += 1
    return out


def count_pairs(ids: list[int]) -> dict[tuple[int, int], int]:
    counts: dict[tuple[int, int], int] = {}  # dicts keep insertion order
    for pair in zip(ids, ids[1:]):
        counts[pair] = counts.get(pair, 0) + 1
    return counts


def most_frequent(counts, tried=()):
    best = None
    for pair, count in counts.items():
        if pair in tried:
            continue
        if best is None or count > best[1]:
            best = (pair, count)
    return best


def merge_pair(ids, pair, merged):
    out, i = [], 0
    while i < len(ids):
        if i + 1 < len(ids) and (ids[i], ids[i + 1]) == pair:
            out.append(merged)
            i += 2
        else:
            out.append(ids[i])
            i += 1
    return out


def fmt(pair) -> str:
    return f"({pair[0]}, {pair[1]})"


class Model:
    def __init__(self) -> None:
        self.lookup: dict[int, bytes] = {}
        self.merges: dict[tuple[int, int], int] = {}
        self.unicode_lookup: dict[str, int] = {}

    def as_sets(self):
        return (dict(self.lookup), dict(self.merges), dict(self.unicode_lookup))

    def train(self, data: bytes, print_logs: bool) -> tuple[str, str]:
        """Returns (stdout, rows written to the training log)."""
        self.unicode_lookup["oov"] = 0
        self.lookup[0] = b""
        out = ["Just Started\n"]
        log: list[str] = []
        for index, start in enumerate(range(0, len(data), CHUNK_SIZE)):
            text = data[start : start + CHUNK_SIZE].decode("utf-8", "replace")
            text = text.replace("<|im_start|>", "^").replace("<|im_end|>", "^")
            ids = []
            for c in clusters(text):
                if c not in self.unicode_lookup:
                    new = len(self.lookup)
                    self.unicode_lookup[c] = new
                    self.lookup[new] = c.encode()
                ids.append(self.unicode_lookup[c])
            ids = self._learn(ids, index, print_logs, out, log)
            out.append(BANNER)
            log.append(SEPARATOR)
        return "".join(out), "".join(log)

    def _learn(self, ids, index, print_logs, out, log):
        if index != 0:
            tried: list[tuple[int, int]] = []
            misses = 0
            while misses < 7:
                choice = most_frequent(count_pairs(ids), tried)
                if choice is None:
                    break
                pair = choice[0]
                if pair in self.merges:
                    ids = merge_pair(ids, pair, self.merges[pair])
                    misses = 0
                    out.append(
                        "Found a match between the max occur with already learned | Pair is "
                        f"{fmt(pair)}\n"
                    )
                else:
                    tried.append(pair)
                    misses += 1
                    out.append(
                        "Failed to find a match between the max occur with already learned"
                        f" | Failed Count {misses}\n"
                    )
        out.append("Finish converting new read chunk to tokens\n")
        for p in range(700):
            choice = most_frequent(count_pairs(ids))
            if choice is None or choice[1] < 10:
                break
            pair, count = choice
            if pair in self.merges:
                out.append(f"No News Loop count is {self.merges[pair]}\n")
                ids = merge_pair(ids, pair, self.merges[pair])
                continue
            merged = len(self.lookup)
            self.merges[pair] = merged
            self.lookup[merged] = self.lookup[pair[0]] + self.lookup[pair[1]]
            row = f"Token {merged} | Merge {fmt(pair)} | {count} Times | Loop {p}\n"
            if print_logs:
                log.append(row)
            ids = merge_pair(ids, pair, merged)
            out.append(row)
        return ids


def parse_model(data: bytes):
    """The three maps of a model file, as dicts."""
    pos = 0

    def take(n):
        nonlocal pos
        chunk = data[pos : pos + n]
        assert len(chunk) == n, "model file cut short"
        pos += n
        return chunk

    def u(n):
        return int.from_bytes(take(n), "little")

    lookup = {}
    for _ in range(u(8)):
        key = u(2)
        lookup[key] = take(u(8))
    merges = {}
    for _ in range(u(8)):
        a, b, m = u(2), u(2), u(2)
        merges[(a, b)] = m
    unicode_lookup = {}
    for _ in range(u(8)):
        text = take(u(8)).decode("utf-8")
        unicode_lookup[text] = u(2)
    return lookup, merges, unicode_lookup
