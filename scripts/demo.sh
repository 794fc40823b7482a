#!/usr/bin/env bash
# The main job: installs what is missing, builds tavrel, generates the demo
# corpus, trains a model on it, encodes the corpus with every core, and reads
# a sample of the ids back as text.
source "$(dirname "$0")/common.sh"
install_debian_packages
pythons="$(available_pythons)"
v="${pythons%% *}"
setup_venv "$v"
bin="$(venv_dir "$v")/bin"
work="$ROOT/build/demo"
rm -rf "$work" && mkdir -p "$work"
cd "$work"
log "generating the demo corpus"
"$bin/python" "$ROOT/examples/make_demo_text.py" corpus.txt
log "training on it in $work/model"
"$bin/tavrel-corpus" train corpus.txt --out model --special '<|im_start|>' --special '<|im_end|>'
log "encoding it with every core into $work/ids"
"$bin/tavrel-corpus" encode model/tokenizer corpus.txt --out ids
log "reading the first 200 ids back"
"$bin/tavrel-corpus" decode model/tokenizer ids --tokens 0:200
echo
"$bin/python" - <<'PY'
import json
import numpy as np
manifest = json.load(open("ids/manifest.json"))
ids = np.concatenate([np.memmap(f"ids/{s['files'][0]}", dtype="<u2", mode="r")
                      for s in manifest["shards"]])
print(f"{ids.size:,} ids in {len(manifest['shards'])} shards, "
      f"{ids.size / manifest['inputs'][0]['size']:.3f} per byte; the first ten: {ids[:10].tolist()}")
PY
