#!/usr/bin/env bash
# Installs what is missing, builds velk and runs every test: once in an optimised build
# with gcc and once under AddressSanitizer + UndefinedBehaviorSanitizer built with clang
# 19, so every file is compiled by both compilers. Both builds treat warnings as errors.
#   scripts/test.sh            the whole run (what CI runs)
#   scripts/test.sh --stress   the optimised build's process tests (labels process and e2e)
#                              with every core kept busy by a spinning loop beside them,
#                              as a loaded CI machine may run them; with
#                              VELK_STRESS_CPUS set to a CPU list (taskset's, e.g. 0,1)
#                              the tests and the loops all run on those CPUs alone, as on
#                              a smaller machine
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stress=0
if [[ "${1:-}" == "--stress" ]]; then
  stress=1
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/test.sh [--stress]" >&2
  exit 2
fi
"$root/scripts/install-deps.sh"

jobs=$(nproc)
export ALSOFT_DRIVERS=null
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
# ccache keys on paths relative to the checkout, so a clone in another folder (as CI makes)
# reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if ((stress)); then
  echo "== release build"
  "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  pin=()
  if [[ -n "${VELK_STRESS_CPUS:-}" ]]; then
    pin=(taskset -c "$VELK_STRESS_CPUS")
    jobs=$("${pin[@]}" nproc)
  fi
  # One spinning shell per core for as long as the tests run; they end with this script.
  spinners=()
  stop_spinners() {
    for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait "${spinners[@]}" 2>/dev/null || true
  }
  trap stop_spinners EXIT
  for _ in $(seq "$jobs"); do
    "${pin[@]}" bash -c 'while :; do :; done' &
    spinners+=($!)
  done
  echo "== process tests beside $jobs busy loops"
  start=$SECONDS
  "${pin[@]}" ctest --test-dir "$root/build/release" -L '^(process|e2e)$' -j "$jobs" --output-on-failure
  echo "== process tests passed under load in $((SECONDS - start)) s"
  exit 0
fi

# Each stage's time, for keeping CI within its budget (the last one's is ctest's own total,
# whose summary stays the run's closing lines).
stage_name=
stage_start=$SECONDS
stage() {
  if [[ -n "$stage_name" ]]; then echo "== $stage_name took $((SECONDS - stage_start)) s"; fi
  stage_name=$1
  stage_start=$SECONDS
  echo "== $stage_name"
}

stage "format check"
"$root/scripts/format.sh" --check
stage "include check"
python3 "$root/scripts/check_includes.py"

stage "release build (gcc)"
CC=gcc CXX=g++ "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_WERROR=ON
stage "release tests"
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure

stage "sanitizer build (clang)"
CC=clang-19 CXX=clang++-19 "$root/scripts/build.sh" "$root/build/asan-clang" -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON \
  -DVELK_WERROR=ON
stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/asan-clang" -j "$jobs" --output-on-failure -LE slow
