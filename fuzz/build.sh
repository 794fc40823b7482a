#!/usr/bin/env bash
# Builds every fuzz target fuzz/<name>_fuzz.cc into build/fuzz/<name>_fuzz
# with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
#
# The core sources (the folders src/layers.txt names, as for CMake; never
# src/module) are compiled into one archive, so each target links only the
# objects it uses.
# An object is rebuilt when its source or any header under src/ is newer.
#
# Usage: fuzz/build.sh [target ...]   e.g. fuzz/build.sh engine; default: all
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$ROOT/build/fuzz"
CXX="${CXX:-$(command -v clang++-14 || command -v clang++)}"
JOBS="${JOBS:-2}"
# compat/ fills in what clang 14 lacks against libstdc++ (std::source_location).
# tests/cpp holds the reference pieces that the core tests share with the
# fuzz targets.
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I "$ROOT/src" -I "$ROOT/tests/cpp"
       -include "$ROOT/fuzz/compat/source_location.h"
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)

mkdir -p "$OUT/obj"

compile() {  # source object
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$1" -o "$2"
}

objects=()
running=()
failed=0
layers=()
while read -r layer _; do
  [[ -z "$layer" || "$layer" == \#* ]] || layers+=("$layer")
done <"$ROOT/src/layers.txt"
sources=()
for layer in "${layers[@]}"; do sources+=("$ROOT/src/$layer"/*.cc); done
for src in "${sources[@]}"; do
  rel="${src#"$ROOT"/src/}"
  obj="$OUT/obj/${rel//\//_}.o"
  objects+=("$obj")
  if [[ -f "$obj" && "$obj" -nt "$src" ]] &&
     ! find "$ROOT/src" "$ROOT/fuzz/compat" \( -name '*.h' -o -name '*.inc' \) -newer "$obj" |
       grep -q .; then
    continue
  fi
  echo "==> compiling src/$rel" >&2
  rm -f "$obj" "$OUT/libcore.a"
  compile "$src" "$obj" &
  running+=($!)
  if ((${#running[@]} >= JOBS)); then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do wait "$pid" || failed=1; done
if ((failed)); then
  echo "fuzz/build.sh: core sources failed to compile" >&2
  exit 1
fi
[[ -f "$OUT/libcore.a" ]] || ar rcs "$OUT/libcore.a" "${objects[@]}"

targets=()
for name in "$@"; do targets+=("${name%_fuzz}_fuzz"); done
if ((${#targets[@]} == 0)); then
  for src in "$ROOT"/fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
fi
running=()
for name in "${targets[@]}"; do
  echo "==> building build/fuzz/$name" >&2
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/$name.cc" "$OUT/libcore.a" -o "$OUT/$name" &
  running+=($!)
  if ((${#running[@]} >= JOBS)); then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do wait "$pid" || failed=1; done
if ((failed)); then
  echo "fuzz/build.sh: a fuzz target failed to build" >&2
  exit 1
fi
