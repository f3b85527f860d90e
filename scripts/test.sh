#!/usr/bin/env bash
# Installs what is missing, builds velk and runs every test: once in an optimised build
# with gcc and once under AddressSanitizer + UndefinedBehaviorSanitizer built with clang
# 19, so every file is compiled by both compilers. Both builds treat warnings as errors.
#   scripts/test.sh                  the whole run (what CI runs)
#   scripts/test.sh --stress [WHICH] the process tests (labels process and e2e) of the
#                                    optimised build (WHICH release, the default), of the
#                                    sanitizer build (asan) or of both in turn (all), with
#                                    every core kept busy by a spinning loop beside them,
#                                    as a loaded CI machine may run them; with
#                                    VELK_STRESS_CPUS set to a CPU list (taskset's, e.g.
#                                    0,1) the tests and the loops all run on those CPUs
#                                    alone, as on a smaller machine
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: scripts/test.sh [--stress [release|asan|all]]" >&2
  exit 2
}
stress=()
if [[ "${1:-}" == "--stress" ]]; then
  case "${2:-release}" in
    release) stress=(release) ;;
    asan) stress=(asan) ;;
    all) stress=(release asan) ;;
    *) usage ;;
  esac
  (($# <= 2)) || usage
elif [[ $# -gt 0 ]]; then
  usage
fi
"$root/scripts/install-deps.sh"

jobs=$(nproc)
export ALSOFT_DRIVERS=null
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
# ccache keys on paths relative to the checkout, so a clone in another folder (as CI makes)
# reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# The two builds, configured alike by the whole run and by --stress so that either
# reuses the other's build folder.
build_release() {
  CC=gcc CXX=g++ "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELK_WERROR=ON
}
build_asan() {
  CC=clang-19 CXX=clang++-19 "$root/scripts/build.sh" "$root/build/asan-clang" -DCMAKE_BUILD_TYPE=Debug \
    -DVELK_SANITIZE=ON -DVELK_WERROR=ON
}
# ctest on a build folder, with its arguments; the sanitizer build skips the heavy
# reference runs (label slow) and halts on the first report.
ctest_release() { ctest --test-dir "$root/build/release" --output-on-failure "$@"; }
ctest_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/asan-clang" --output-on-failure -LE slow "$@"
}

if ((${#stress[@]})); then
  for which in "${stress[@]}"; do
    echo "== $which build"
    "build_$which"
  done
  # The tests and the loops inherit this shell's CPUs.
  if [[ -n "${VELK_STRESS_CPUS:-}" ]]; then
    taskset -cp "$VELK_STRESS_CPUS" $$ >/dev/null
    jobs=$(nproc)
  fi
  # One spinning shell per core for as long as the tests run; they end with this script.
  spinners=()
  stop_spinners() {
    for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait "${spinners[@]}" 2>/dev/null || true
  }
  trap stop_spinners EXIT
  for _ in $(seq "$jobs"); do
    bash -c 'while :; do :; done' &
    spinners+=($!)
  done
  failed=0
  for which in "${stress[@]}"; do
    echo "== $which: process tests beside $jobs busy loops"
    start=$SECONDS
    if "ctest_$which" -L '^(process|e2e)$' -j "$jobs"; then
      echo "== $which: process tests passed under load in $((SECONDS - start)) s"
    else
      echo "== $which: process tests FAILED under load after $((SECONDS - start)) s"
      failed=1
    fi
  done
  exit "$failed"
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
build_release

# The sanitizer build compiles at the lowest priority while the release tests run: the
# process tests spend most of their time waiting for frames and sound in real time, and
# the compiler takes the cores they leave. Its output goes to a log, printed when it ends,
# so that ctest's stays readable; it runs in a process group of its own, which ends with
# this script.
asan_log=$root/build/asan-clang-build.log
mkdir -p "$root/build"
setsid nice -n 19 bash -c "$(declare -f build_asan); root='$root'; build_asan" >"$asan_log" 2>&1 &
asan_build=$!
stop_asan_build() { kill -- "-$asan_build" 2>/dev/null || true; }
trap stop_asan_build EXIT

stage "release tests (the sanitizer build beside them at low priority)"
ctest_release -j "$jobs"

stage "sanitizer build (clang): the rest"
if ! wait "$asan_build"; then
  cat "$asan_log"
  echo "== sanitizer build failed" >&2
  exit 1
fi
trap - EXIT
tail -n 3 "$asan_log"
stage "sanitizer tests"
ctest_asan -j "$jobs"
