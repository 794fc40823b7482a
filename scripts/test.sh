#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
# the C++ core tests, then the Python suite under each interpreter.
source "$(dirname "$0")/common.sh"
install_debian_packages

log "building the C++ tests"
cmake -S "$ROOT" -B "$ROOT/build/tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVREL_BUILD_MODULE=OFF -DTAVREL_BUILD_TESTS=ON >/dev/null
cmake --build "$ROOT/build/tests"
"$ROOT/build/tests/tavrel_tests" --gtest_brief=1

pythons="$(available_pythons)"
for v in $pythons; do
  setup_venv "$v"
  log "Python $v: pytest"
  (cd "$ROOT" && "$(venv_dir "$v")/bin/python" -m pytest -q)
done

# The same suites once more against builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short run of every fuzz target.
bash "$ROOT/scripts/sanitize.sh"
bash "$ROOT/scripts/fuzz_smoke.sh" 20
