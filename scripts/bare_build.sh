#!/usr/bin/env bash
# Checks that building from source needs nothing but a C++20 compiler and the
# Python headers: `pip install` of the source tree into a fresh virtual
# environment, on a machine view where the system's Boost, xxHash, CMake and
# Ninja cannot be found. Needs root (or user namespaces) for a private mount
# namespace, inside which
#   - an overlay over /usr/include removes boost/ and xxhash.h,
#   - an empty folder covers the CMake package configurations of the system
#     libraries (Boost's among them),
#   - stand-ins that fail cover the system's cmake and ninja commands, and
#     PATH holds only /usr/bin and /bin.
# The build then has to take Boost from the `boost-headers` build
# requirement, xxHash from third_party/xxhash, and CMake and Ninja from the
# package index. The result is imported and trains, encodes and decodes a
# small text. Usage: bash scripts/bare_build.sh [PYTHON_VERSION]
source "$(dirname "$0")/common.sh"

if [ "${1:-}" != --inside ]; then
  v="${1:-$(available_pythons | cut -d' ' -f1)}"
  py="$(find_python "$v")"
  [ -n "$py" ] || { log "no Python $v found"; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # The tree as a clean checkout holds it: tracked and new files, no builds.
  mkdir "$work/src"
  (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 tar -cf - | tar -xf - -C "$work/src")
  log "building from $work/src with $py, without the system's Boost, xxHash, CMake, Ninja"
  unshare --mount --propagation private bash "$0" --inside "$py" "$work"
  exit
fi

py="$2" work="$3"
mkdir -p "$work/upper" "$work/overlay" "$work/empty"
mknod "$work/upper/boost" c 0 0      # overlay whiteouts: these names vanish
mknod "$work/upper/xxhash.h" c 0 0
mount -t overlay overlay \
  -o "lowerdir=/usr/include,upperdir=$work/upper,workdir=$work/overlay" /usr/include
for dir in /usr/lib/*-linux-gnu/cmake /usr/lib/cmake /usr/share/cmake; do
  [ -d "$dir" ] && mount --bind "$work/empty" "$dir"
done
printf '#!/bin/sh\nexit 127\n' >"$work/absent" && chmod +x "$work/absent"
for tool in cmake ninja; do
  for path in /usr/bin/$tool /usr/local/bin/$tool; do
    [ -e "$path" ] && mount --bind "$work/absent" "$path"
  done
done
export PATH=/usr/bin:/bin
unset CMAKE_PREFIX_PATH BOOST_ROOT Boost_DIR CPATH CPLUS_INCLUDE_PATH

for gone in /usr/include/boost /usr/include/xxhash.h; do
  [ ! -e "$gone" ] || { echo "$gone is still visible" >&2; exit 1; }
done
if cmake --version >/dev/null 2>&1; then echo "cmake is still there" >&2; exit 1; fi

"$py" -m venv "$work/env"
"$work/env/bin/python" -m pip install -q --upgrade pip
"$work/env/bin/python" -m pip install -v -C build-dir="$work/build" "$work/src" >"$work/pip.log" 2>&1 ||
  { tail -n 60 "$work/pip.log"; exit 1; }

# What the configuration found, and which CMake and Ninja built it.
grep -E -- '-- (Boost|xxHash)' "$work/pip.log" | sed 's/^ */  /'
grep -E '^CMAKE_(COMMAND|MAKE_PROGRAM):' "$work/build/CMakeCache.txt" | sed 's/^/  /'
grep -q -- "-- Boost 108100 (boost-headers)" "$work/pip.log"
grep -q -- "-- xxHash: the copy in $work/src/third_party/xxhash" "$work/pip.log"
if grep -qE '^CMAKE_(COMMAND|MAKE_PROGRAM):[A-Z]+=/usr/' "$work/build/CMakeCache.txt"; then
  echo "the system's cmake or ninja was used" >&2
  exit 1
fi

# Training and encoding print to standard output; the verdict goes to stderr.
cd "$work" && "$work/env/bin/python" -I - >/dev/null <<'EOF'
import os
import sys
import tavrel

with open("corpus.txt", "w", encoding="utf-8") as f:
    f.write("the cat sat on the mat, wörld 👋🏽\n" * 100)
with open("empty.model", "wb") as f:
    f.write(bytes(24))
model = tavrel.load_from_file("empty.model")
model.train("corpus.txt", False, "train.log")
ids = model.encode("the cat sat on the mat")
assert model.decode(ids) == "the cat sat on the mat" and len(ids) == 1, ids
print(f"  {os.path.basename(tavrel.__file__)}: trained {len(model.vocab())} tokens, "
      f"encode gives {ids}, decode gives the text back", file=sys.stderr)
EOF
log "the bare build works"
