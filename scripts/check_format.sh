#!/usr/bin/env bash
# Checks that the C++ and Python sources are formatted as .clang-format and
# the ruff settings of pyproject.toml say; prints what differs and fails if
# anything does. With --fix it formats them instead.
#
# The formatters are pinned and installed from the package index into
# .venv-format, so every machine formats alike (a formatter's output changes
# between releases).
source "$(dirname "$0")/common.sh"
CLANG_FORMAT_VERSION=19.1.7
RUFF_VERSION=0.17.7

fix=0
[ "${1:-}" = --fix ] && fix=1

venv="$ROOT/.venv-format"
if [ ! -x "$venv/bin/ruff" ] || [ ! -x "$venv/bin/clang-format" ] ||
   ! "$venv/bin/clang-format" --version | grep -q " $CLANG_FORMAT_VERSION" ||
   ! "$venv/bin/ruff" --version | grep -q " $RUFF_VERSION"; then
  py="$(find_python "$(available_pythons | cut -d' ' -f1)")"
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q "clang-format==$CLANG_FORMAT_VERSION" "ruff==$RUFF_VERSION"
fi

cd "$ROOT"
mapfile -t cxx < <(git ls-files '*.cc' '*.h' ':!third_party')
status=0
if ((fix)); then
  "$venv/bin/clang-format" -i "${cxx[@]}"
  "$venv/bin/ruff" check --fix -q .
  "$venv/bin/ruff" format -q .
else
  "$venv/bin/clang-format" --dry-run --Werror "${cxx[@]}" || status=1
  "$venv/bin/ruff" format --check --diff . || status=1
  "$venv/bin/ruff" check . || status=1
  ((status == 0)) || log "formatting differs; bash scripts/check_format.sh --fix applies it"
fi
exit $status
