#!/usr/bin/env bash
# The development loop: installs tavrel into .venv-VERSION (by default the
# first interpreter of the test command) with its Python files editable, so
# that pytest and the corpus command, child processes included, run
# python/tavrel_corpus/ as it stands: an edit to a Python file needs no
# reinstall. The native modules (tavrel, tavrel_corpus._codec) are built
# and installed as in the wheel; after editing C++, run this again (it
# compiles only what changed, in the build folder the test command uses).
#
#   bash scripts/dev.sh [VERSION]
#
# scripts/test.sh installs the wheel over it, so that the test command
# tests what users install; run this again after it to get the loop back.
source "$(dirname "$0")/common.sh"
install_debian_packages
v="${1:-$(available_pythons | cut -d' ' -f1)}"
py="$(find_python "$v")"
if [ -z "$py" ]; then log "no Python $v found"; exit 1; fi
venv="$(venv_dir "$v")"
make_venv "$py" "$venv"
log "building tavrel for Python $v, its Python files editable"
pip_install_cached "$venv" "$ROOT/build/py-$v" --editable
where="$(installed_copy "$venv")"
case "$where" in
  "$(realpath "$ROOT")/python/"*) ;;
  *) log "tavrel_corpus is imported from $where, not from the checkout"; exit 1 ;;
esac
log "tavrel_corpus comes from $where; run the suites with $venv/bin/python -m pytest"
