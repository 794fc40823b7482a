# Shared by the setup, test and demo scripts. Source it; do not run it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The interpreters to build and test for; one virtual environment each.
# Debian 12's own python3 is 3.11 and Debian 13's is 3.13, so every Debian
# machine has at least one of them.
TAVREL_PYTHONS="${TAVREL_PYTHONS:-3.10 3.11 3.12 3.13}"

# Each step's line carries the time, so a slow step shows in the log.
log() { printf '==> %s %s\n' "$(date +%T)" "$*" >&2; }

# Debian packages the build and the tests need.
install_debian_packages() {
  local boost=libboost-dev
  # Debian 12's default boost (1.74) has no unordered_flat_map.
  if grep -q '^12' /etc/debian_version 2>/dev/null; then boost=libboost1.81-dev; fi
  local wanted=(g++ cmake ninja-build ccache "$boost" libxxhash-dev libgtest-dev libutf8proc-dev
                unicode-data clang python3-venv python3-dev)
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing Debian packages: ${missing[*]}"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Path of the interpreter for version $1 (pyenv first, then PATH).
find_python() {
  local v="$1" p
  if command -v pyenv >/dev/null 2>&1; then
    p="$(pyenv prefix "$v" 2>/dev/null | head -n1 || true)"
    if [ -n "$p" ] && [ -x "$p/bin/python$v" ]; then echo "$p/bin/python$v"; return; fi
  fi
  for p in "$HOME"/.pyenv/versions/"$v".*/bin/python"$v" /usr/bin/python"$v"; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  command -v "python$v" 2>/dev/null || true
}

# The versions of TAVREL_PYTHONS that this machine has, warning about the
# others; fails when it has none of them.
available_pythons() {
  local v found=()
  for v in $TAVREL_PYTHONS; do
    if [ -n "$(find_python "$v")" ]; then found+=("$v"); else log "warning: no Python $v found, skipped"; fi
  done
  if ((${#found[@]} == 0)); then
    log "none of the interpreters $TAVREL_PYTHONS was found"
    return 1
  fi
  echo "${found[*]}"
}

venv_dir() { echo "$ROOT/.venv-$1"; }

# pytest-xdist workers: one more than the processors, since many tests wait
# on the processes they start (a third worker took the suite from 2:56 to
# 2:20 on 2 cores).
test_workers() { echo $(($(nproc) + 1)); }

# Under AddressSanitizer a test process takes about a GiB, and one that
# starts a process pool or imports transformers more: as many as the
# available memory holds at 2 GiB each, at most test_workers, at least 2.
sanitizer_workers() {
  local available by_memory
  available=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  by_memory=$((available / 2))
  local workers
  workers=$(test_workers)
  ((by_memory < workers)) && workers=$by_memory
  ((workers < 2)) && workers=2
  echo "$workers"
}

# The build and test tools of every environment.
VENV_TOOLS=("scikit-build-core>=0.10" "nanobind==3.1.0" pytest pytest-xdist hypothesis mypy
            tqdm orjson distributed "numpy>=2" matplotlib pyarrow zstandard "transformers>=5"
            datasets jinja2 datatrove fsspec s3fs "moto[server]")

# Creates the environment $2 from interpreter $1 (once) with the build and
# test tools; installs them again only when the list above changed.
make_venv() {
  local py="$1" venv="$2"
  if [ ! -x "$venv/bin/python" ]; then
    log "creating $venv"
    "$py" -m venv "$venv"
  fi
  local stamp="$venv/.tavrel-tools"
  if [ "$(cat "$stamp" 2>/dev/null)" != "${VENV_TOOLS[*]}" ]; then
    # No byte-compiling of every installed module (transformers alone has
    # thousands): the few that the tests import are compiled on first use.
    "$venv/bin/python" -m pip install -q --no-compile --upgrade pip >/dev/null
    "$venv/bin/python" -m pip install -q --no-compile "${VENV_TOOLS[@]}"
    echo "${VENV_TOOLS[*]}" >"$stamp"
  fi
}

# The core's objects are the same for every interpreter and for the C++
# tests: ccache keeps them under build/ccache, so that each is compiled once
# and the builds after the first one compile only their own Python layer.
# Release builds carry no debug information, so the objects do not depend on
# the build folder and hit across folders.
# Every build names the compiler the same way (ccache tells /usr/bin/c++ and
# /usr/bin/g++ apart even when they are one program).
export CCACHE_DIR="$ROOT/build/ccache"
export CXX="${CXX:-g++}"
compiler_launcher() { command -v ccache 2>/dev/null || true; }

# Installs tavrel from the checkout into the environment $1 with pip, the
# path users take, building in the folder $2 and keeping it for the next
# build, which then compiles only what changed. Further arguments go to pip.
pip_install_cached() {
  local venv="$1" build_dir="$2" launcher
  shift 2
  launcher="$(compiler_launcher)"
  "$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir="$build_dir" \
    ${launcher:+-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER="$launcher"} "$@" "$ROOT"
}

# The interpreter of the sanitizer runs: 3.10, else the first one found.
sanitizer_python() {
  local py pythons
  py="$(find_python 3.10)"
  if [ -z "$py" ]; then
    pythons="$(available_pythons)"
    log "no Python 3.10 found; the sanitizer suite runs under ${pythons%% *}"
    py="$(find_python "${pythons%% *}")"
  fi
  echo "$py"
}
SANITIZER_VENV="$ROOT/.venv-asan"

# The folder the environment $1 imports tavrel_corpus from: its
# site-packages for an installed wheel, python/tavrel_corpus of the checkout
# for the editable install of scripts/dev.sh. Imports from / so that the
# current folder cannot stand in for either; _codec is imported too, so a
# broken native part fails here.
installed_copy() {
  (cd / && "$1/bin/python" -c 'import os, tavrel_corpus, tavrel_corpus._codec
print(os.path.dirname(os.path.realpath(tavrel_corpus.__file__)))')
}

# Creates the environment for version $1 with the build and test tools, then
# builds and installs tavrel into it (build cache build/py-$1).
setup_venv() {
  local v="$1" py venv
  py="$(find_python "$v")"
  if [ -z "$py" ]; then log "no Python $v found"; return 1; fi
  venv="$(venv_dir "$v")"
  make_venv "$py" "$venv"
  log "building tavrel for Python $v"
  pip_install_cached "$venv" "$ROOT/build/py-$v"
}

# Configures and builds the C++ core tests and tools in build/tests.
build_core_tests() {
  local launcher
  launcher="$(compiler_launcher)"
  cmake -S "$ROOT" -B "$ROOT/build/tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTAVREL_BUILD_MODULE=OFF -DTAVREL_BUILD_TESTS=ON \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null
  cmake --build "$ROOT/build/tests"
}
