#!/usr/bin/env bash
# Installs what is missing, builds the script tools and plays the bundled
# example headless: hcbasm --run prints every syscall the script makes.
# (Until the demo game exists, the example is examples/hello/hello.hasm.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target hcbasm
"$build/tools/hcbasm/hcbasm" --run "$root/examples/hello/hello.hasm" "$@"
