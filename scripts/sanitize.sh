#!/usr/bin/env bash
# Runs the C++ core tests and the Python suite (less its type checks) against builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (CMake option
# TAVREL_SANITIZE). The module and the C++ tests are built together in
# build/asan and the module installed into its own environment .venv-asan
# (made from the Python 3.10 interpreter), so the regular environments and
# builds stay as they are.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded; CPython leaves memory allocated at exit on purpose, so leak
# detection is off for the Python suite (it stays on for the C++ tests).
# PYTHONMALLOC=malloc routes Python objects through malloc too, so that a
# reference the module drops too early shows up as a use after free. The
# type checks (mypy, stubtest) run no native code of their own and are left
# to the regular runs: under the sanitizers they take minutes.
#
#   bash scripts/sanitize.sh           build, then run both suites
#   bash scripts/sanitize.sh --build   build only
source "$(dirname "$0")/common.sh"
build_only=0
case "${1:-}" in
  --build) build_only=1 ;;
  "") ;;
  *) log "usage: scripts/sanitize.sh [--build]"; exit 2 ;;
esac
install_debian_packages

# Any report fails the run at once, with a stack trace.
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export UBSAN_OPTIONS

venv="$SANITIZER_VENV"
make_venv "$(sanitizer_python)" "$venv"
# One build serves both suites: the module with the C++ tests beside it, so
# the core is compiled with sanitizers once, at -O1 with line tables only:
# half the compile time of -O2 -g, and reports still name files and lines.
# The debug information ties ccache's objects to the build folder: they hit
# on later runs.
log "sanitizers: building tavrel and the C++ tests"
pip_install_cached "$venv" "$ROOT/build/asan" --force-reinstall --no-deps \
  -C cmake.define.TAVREL_SANITIZE=ON -C cmake.define.TAVREL_BUILD_TESTS=ON \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
((build_only)) && exit 0
log "sanitizers: C++ tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  "$ROOT/build/asan/tavrel_tests" --gtest_brief=1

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
  "$venv/bin/python" -m pytest -q -n "$(sanitizer_workers)" -p no:cacheprovider -m "not typecheck")
