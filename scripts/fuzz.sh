#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh                      build only
#   scripts/fuzz.sh TARGET [SECONDS]     build, then fuzz TARGET for SECONDS (default 300)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if ! command -v clang++-19 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-upgrade clang-19 libclang-rt-19-dev
fi
build=$root/build/fuzz
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_FUZZ=ON -DVELK_TESTS=OFF -DVELK_BENCH=OFF >/dev/null
if [[ $# -eq 0 ]]; then
  cmake --build "$build" -j "$(nproc)"
  exit 0
fi
target=$1
seconds=${2:-300}
cmake --build "$build" -j "$(nproc)" --target "$target"
corpus=$root/fuzz-corpus/$target
mkdir -p "$corpus"
binary=$(find "$build" -name "$target" -type f -perm -u+x | head -n1)
"$binary" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576
