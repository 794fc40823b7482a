#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cc, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a short while on a copy of its
# seed corpus: a smoke run that fails on any finding. Longer runs: fuzz/run.
#
# Usage: scripts/fuzz_smoke.sh [seconds-per-target]   default: 20
source "$(dirname "$0")/common.sh"
install_debian_packages
SECONDS_EACH="${1:-20}"

# libFuzzer comes with clang's runtime package, which Debian only recommends.
cxx="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$cxx" ]; then log "no clang++ found"; exit 1; fi
probe='extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }'
if ! echo "$probe" | "$cxx" -x c++ -fsanitize=fuzzer,address - -o /dev/null 2>/dev/null; then
  major="$("$cxx" -dumpversion | cut -d. -f1)"
  log "installing libclang-rt-$major-dev for libFuzzer"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null
fi

log "fuzz smoke: ${SECONDS_EACH}s per target"
CXX="$cxx" bash "$ROOT/fuzz/run" "$SECONDS_EACH"
