#!/usr/bin/env bash
# The main job: installs what is missing, builds tavrel, generates the demo
# corpus, trains a model on it, then encodes and decodes a sample.
source "$(dirname "$0")/common.sh"
install_debian_packages
pythons="$(available_pythons)"
v="${pythons%% *}"
setup_venv "$v"
py="$(venv_dir "$v")/bin/python"
work="$ROOT/build/demo"
rm -rf "$work" && mkdir -p "$work"
log "generating the demo corpus"
"$py" "$ROOT/examples/make_demo_text.py" "$work/corpus.txt"
log "training in $work"
cd "$work" && "$py" "$ROOT/examples/demo.py" corpus.txt
