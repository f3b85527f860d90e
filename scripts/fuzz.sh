#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh                                build only
#   scripts/fuzz.sh [--no-build] TARGET [SECONDS]  build, seed, then fuzz TARGET for SECONDS (default 300)
# Before a run, fuzz-corpus/TARGET/ receives the target's seeds (scripts/fuzz_seeds.py:
# the demo game, the tools' writers, ffmpeg-made streams, ../shared/media when present).
# --no-build skips the build, for several runs side by side after one build.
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

if ((!no_build)); then
  "$root/scripts/install-deps.sh"
  if ! command -v clang++-19 >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-upgrade clang-19 libclang-rt-19-dev
  fi
  CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELK_FUZZ=ON -DVELK_TESTS=OFF -DVELK_BENCH=OFF >/dev/null
fi
if [[ $# -eq 0 ]]; then
  ((no_build)) || cmake --build "$build" -j "$jobs"
  exit 0
fi
target=$1
seconds=${2:-300}
# The seeds need the demo game and the writers of the same build.
((no_build)) || cmake --build "$build" -j "$jobs" --target "$target" velk_demo hcbasm packtool hzc1tool anitool wmvdec
corpus=$root/fuzz-corpus/$target
mkdir -p "$corpus"
python3 "$root/scripts/fuzz_seeds.py" "$target" "$corpus" --build "$build" --shared "${VELK_SHARED_DIR:-$root/../shared}"
binary=$(find "$build" -name "$target" -type f -perm -u+x | head -n1)
"$binary" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576
