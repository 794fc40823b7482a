"""The entry point of `tavrel-corpus` and `python -m tavrel_corpus`: a
Ctrl-C while the command's modules are still loading ends it as quietly as
one later on."""

from __future__ import annotations

import sys

INTERRUPTED = 130


def main(argv: list[str] | None = None) -> int:
    try:
        from .commands.cli import main as run
    except KeyboardInterrupt:
        print("tavrel-corpus: interrupted", file=sys.stderr)
        return INTERRUPTED
    return run(argv)
