#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh                                build only
#   scripts/fuzz.sh [--no-build] TARGET [SECONDS]  build, seed, then fuzz TARGET for SECONDS (default 300)
# Needs clang 19 with its libFuzzer runtime (clang-19, libclang-rt-19-dev), installed here when missing.
# Before a run, fuzz-corpus/TARGET/ receives the target's seeds (scripts/fuzz_seeds.py:
# the demo game, the tools' writers, ffmpeg-made streams, the seeds kept in the sources,
# ../shared/media when present); the run's first line gives the corpus size. The build's
# output goes to build/fuzz/build.log (shown when it fails).
# --no-build skips the build, for several runs side by side after one build. Each run keeps what
# it finds (crash-*, timeout-*, oom-*, leak-*) in fuzz-corpus/TARGET.found/ and its log in
# fuzz-corpus/TARGET.log, so runs side by side never mix their findings.
# The normal build makes each target a replay program instead, and its tests replay the seeds.
# VELK_JOBS sets the build's parallel jobs (default: all cores); VELK_SHARED_DIR the shared
# folder (default ../shared).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
jobs=${VELK_JOBS:-$(nproc)}
no_build=0
if [[ "${1:-}" == "--no-build" ]]; then
  no_build=1
  shift
fi

log=$build/build.log
# Runs a step with its output in the build log; the log is shown when it fails.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz.sh: failed: $* (the whole output is in $log)" >&2
    exit 1
  fi
}

if ((!no_build)); then
  mkdir -p "$build"
  : >"$log"
  quietly "$root/scripts/install-deps.sh"
  if ! command -v clang++-19 >/dev/null || ! dpkg-query -W libclang-rt-19-dev >/dev/null 2>&1; then
    sudo=""
    if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
    quietly $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-upgrade clang-19 \
      libclang-rt-19-dev
  fi
  quietly env CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON -DVELK_TESTS=OFF -DVELK_BENCH=OFF
fi
if [[ $# -eq 0 ]]; then
  ((no_build)) || quietly cmake --build "$build" -j "$jobs"
  exit 0
fi
target=$1
seconds=${2:-300}
# The seeds need the demo game and the writers of the same build.
((no_build)) || quietly cmake --build "$build" -j "$jobs" --target "$target" velk_demo hcbasm packtool hzc1tool \
  anitool wmvdec
corpus=$root/fuzz-corpus/$target
mkdir -p "$corpus"
python3 "$root/scripts/fuzz_seeds.py" "$target" "$corpus" --build "$build" --shared "${VELK_SHARED_DIR:-$root/../shared}" \
  --quiet
files=$(find "$corpus" -maxdepth 1 -type f | wc -l)
seeds=$(find "$corpus" -maxdepth 1 -type f -name 'seed-*' | wc -l)
bytes=$(du -sb "$corpus" | cut -f1)
echo "fuzz.sh: $target: corpus of $files files ($seeds seeds, $bytes bytes) in $corpus, fuzzing for $seconds s"
if ((files == 0)); then
  echo "fuzz.sh: no seeds for $target: scripts/fuzz_seeds.py knows none" >&2
  exit 1
fi
binary=$(find "$build" -name "$target" -type f -perm -u+x | head -n1)
if [[ -z "$binary" ]]; then
  echo "fuzz.sh: $target is not built in $build" >&2
  exit 1
fi
found=$root/fuzz-corpus/$target.found
mkdir -p "$found"
set +e
"$binary" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576 -artifact_prefix="$found/" \
  2>&1 | tee "$root/fuzz-corpus/$target.log"
status=${PIPESTATUS[0]}
set -e
after=$(find "$corpus" -maxdepth 1 -type f | wc -l)
echo "fuzz.sh: $target: exit $status, corpus of $after files (was $files), findings in $found:" \
  "$(find "$found" -type f | wc -l)"
exit "$status"
