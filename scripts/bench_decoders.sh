#!/usr/bin/env bash
# Builds and runs the decoder races: each decoder against libavcodec (one thread) on the
# shared media and a few ffmpeg-made streams, every file decoded K times in one process.
#   scripts/bench_decoders.sh [build-dir] [-- race options: --rounds N --min-ms M --filter TEXT]
# Prints one table per decoder family and "ratio FILE [STREAM] R" lines (ours / libavcodec
# time per decode; below 1 is faster).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
if [[ $# -gt 0 && $1 != -- ]]; then
  build=$1
  shift
fi
[[ ${1:-} == -- ]] && shift
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BENCH=ON >/dev/null
races=(mpeg2_vs_lavc_bench wmv_video_vs_lavc_bench wma_vs_lavc_bench)
cmake --build "$build" -j "$(nproc)" --target "${races[@]}"
echo "== MPEG-1/2 video"
"$build/qo_mpeg2_decoder/mpeg2_vs_lavc_bench" "$@"
echo "== WMV2 and VC-1 video"
"$build/qo_wmv_player/wmv_video_vs_lavc_bench" "$@"
echo "== WMA v1, v2 and Pro"
"$build/qo_wmv_player/wma_vs_lavc_bench" "$@"
