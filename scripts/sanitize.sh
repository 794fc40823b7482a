#!/usr/bin/env bash
# Runs the C++ core tests and the whole Python suite against builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (CMake option
# TAVREL_SANITIZE). The module is built into its own environment .venv-asan
# (made from the Python 3.10 interpreter) and build directory build/asan, so
# the regular environments and builds stay as they are.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded; CPython leaves memory allocated at exit on purpose, so leak
# detection is off for the Python suite (it stays on for the C++ tests).
# PYTHONMALLOC=malloc routes Python objects through malloc too, so that a
# reference the module drops too early shows up as a use after free.
source "$(dirname "$0")/common.sh"
install_debian_packages

# Any report fails the run at once, with a stack trace.
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export UBSAN_OPTIONS

log "sanitizers: building the C++ tests"
cmake -S "$ROOT" -B "$ROOT/build/tests-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVREL_BUILD_MODULE=OFF -DTAVREL_BUILD_TESTS=ON -DTAVREL_SANITIZE=ON >/dev/null
cmake --build "$ROOT/build/tests-asan" --target tavrel_tests
log "sanitizers: C++ tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  "$ROOT/build/tests-asan/tavrel_tests" --gtest_brief=1

py="$(find_python 3.10)"
if [ -z "$py" ]; then
  pythons="$(available_pythons)"
  log "no Python 3.10 found; the sanitizer suite runs under ${pythons%% *}"
  py="$(find_python "${pythons%% *}")"
fi
venv="$ROOT/.venv-asan"
make_venv "$py" "$venv"
log "sanitizers: building tavrel for Python 3.10"
"$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
  -C cmake.define.TAVREL_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
  -C build-dir="$ROOT/build/asan" "$ROOT"

# The runtimes the module was linked against, found from the module itself so
# that the compiler in use decides.
module="$("$venv/bin/python" - <<'EOF'
import importlib.util
print(importlib.util.find_spec("tavrel").origin)
EOF
)"
runtimes="$(ldd "$module" | awk '/lib(asan|ubsan)\.so/ { print $3 }' | tr '\n' ' ')"
if [[ "$runtimes" != *asan* ]]; then
  log "the module at $module is not linked against AddressSanitizer"
  exit 1
fi

log "sanitizers: Python 3.10: pytest (preloading ${runtimes% })"
(cd "$ROOT" &&
  LD_PRELOAD="${runtimes% }" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider)
