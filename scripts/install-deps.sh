#!/usr/bin/env bash
# Installs the Debian 12 packages velk builds, tests and runs with (clang 19 and its
# sanitizer and libFuzzer runtimes: CI builds with it too, and scripts/fuzz.sh needs it).
# Idempotent and non-interactive: when every package is present it does nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libsdl2-dev libsdl2-image-dev libx11-dev libepoxy-dev libgl-dev libegl-dev libgl1-mesa-dri
  xvfb xauth xdotool x11-utils mesa-utils imagemagick
  libstb-dev libpng-dev libimgui-dev libopenal-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev ffmpeg sox
  libfreetype-dev libfontconfig-dev fontconfig fonts-ipafont-gothic fonts-ipafont-mincho
  libmimalloc-dev libcli11-dev libfmt-dev zlib1g-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3 clang-format ccache
  clang-19 libclang-rt-19-dev
)

# One dpkg-query for them all (one a package took seconds on a busy machine).
declare -A installed=()
while read -r name state; do
  [[ $state == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-upgrade "${missing[@]}"
