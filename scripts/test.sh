#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the
# formatting check, the C++ core tests, the Python suite under each
# interpreter, the same suites against a build with sanitizers, and a short
# run of every fuzz target.
#
#   bash scripts/test.sh           everything (what CI runs)
#   bash scripts/test.sh --quick   the core tests and the Python suite under
#                                  the first interpreter, less its slow tests
#                                  and type checks: the check before a commit
#
# Both test the installed wheel (an editable install of scripts/dev.sh is
# replaced by it).
#
# Builds keep their folders under build/ (and compiled objects in
# build/ccache), so a second run compiles only what changed.
source "$(dirname "$0")/common.sh"
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) log "usage: scripts/test.sh [--quick]"; exit 2 ;;
esac
install_debian_packages

pythons="$(available_pythons)"
((quick)) && pythons="${pythons%% *}"

# The environments are made (or checked) in the background while the core
# builds and its tests run, in two lanes: much of pip's time is spent
# waiting on files.
make_venvs() {  # lane: 0 or 1
  local v i=0
  for v in $pythons; do
    if ((i++ % 2 == $1)); then make_venv "$(find_python "$v")" "$(venv_dir "$v")"; fi
  done
  if ((!quick && $1 == 1)); then make_venv "$(sanitizer_python)" "$SANITIZER_VENV"; fi
}
make_venvs 0 &
lane0=$!
make_venvs 1 &
lane1=$!

log "checking the formatting"
bash "$ROOT/scripts/check_format.sh"

log "building the C++ tests"
build_core_tests
"$ROOT/build/tests/tavrel_tests" --gtest_brief=1

if ! wait "$lane0" || ! wait "$lane1"; then
  log "making the virtual environments failed"
  exit 1
fi
run_suite() {  # version
  # What users install: a wheel, not the editable install of scripts/dev.sh.
  case "$(installed_copy "$(venv_dir "$1")")" in
    "$(realpath "$ROOT")/python/"*) log "Python $1 imports the checkout's tavrel_corpus, not the wheel"; exit 1 ;;
  esac
  if ((quick)); then
    (cd "$ROOT" && "$(venv_dir "$1")/bin/python" -m pytest -q -n "$(test_workers)" -m "not slow and not typecheck")
  else
    (cd "$ROOT" && "$(venv_dir "$1")/bin/python" -m pytest -q -n "$(test_workers)")
  fi
}

# The next interpreter's module builds while the suite before it runs, which
# leaves a share of the processors idle as its tests wait on the processes
# they start. Not the sanitizer build: its heavy compile jobs beside the
# last suite made the two take 6:42, where each alone takes about 2:30.
set -- $pythons
setup_venv "$1"
for v in $pythons; do
  shift
  next=""
  if (($#)); then
    setup_venv "$1" &
    next=$!
  fi
  log "Python $v: pytest"
  run_suite "$v"
  if [ -n "$next" ] && ! wait "$next"; then
    log "a build failed (its messages are above)"
    exit 1
  fi
done
((quick)) && exit 0

# The same suites once more against the build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short run of every fuzz target.
bash "$ROOT/scripts/sanitize.sh"
bash "$ROOT/scripts/fuzz_smoke.sh" 20
