#!/usr/bin/env bash
# Writes python/tavrel_corpus/_codec.pyi, the stubs of tavrel_corpus._codec,
# with nanobind's stubgen from the module installed in the environment of
# Python $1 (default 3.10); the file is the generator's output as it is (ruff
# leaves it out). tests/python/module/test_typing.py checks that the file is what
# this writes and that stubtest finds no difference from the module.
#
# Usage: scripts/codec_stubs.sh [python-version] [output-file]
source "$(dirname "$0")/common.sh"
venv="$(venv_dir "${1:-3.10}")"
out="${2:-$ROOT/python/tavrel_corpus/_codec.pyi}"
# From an empty folder, so that the installed package is the one imported.
cd "$(mktemp -d)"
"$venv/bin/python" -m nanobind.stubgen -q -m tavrel_corpus._codec \
  -p "$ROOT/scripts/codec_stubs.pat" -o "$out"
