#!/usr/bin/env bash
# Configures and builds velk into a build folder.
#   scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
shift || true
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
jobs=$(nproc)
cmake --build "$build" -j "$jobs"
