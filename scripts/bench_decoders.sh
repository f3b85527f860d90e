#!/usr/bin/env bash
# Builds and runs the decoder races: each decoder against libavcodec (one thread) on the
# shared media and a few ffmpeg-made streams, every file decoded K times in one process;
# then the files decoded whole from disk (reader + decoder) against libavformat +
# libavcodec.
#   scripts/bench_decoders.sh [build-dir] [-- race options: --rounds N --min-ms M --filter TEXT]
# Prints one table per decoder family and "ratio FILE [STREAM] R best B" lines (ours /
# libavcodec time per decode, median of the rounds, and the fastest batches' ratio; below
# 1 is faster).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
if [[ $# -gt 0 && $1 != -- ]]; then
  build=$1
  shift
fi
[[ ${1:-} == -- ]] && shift
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BENCH=ON >/dev/null
races=(mpeg2_vs_lavc_bench wmv_video_vs_lavc_bench wma_vs_lavc_bench mpeg2_whole_vs_ffmpeg_bench
  wma_whole_vs_ffmpeg_bench)
cmake --build "$build" -j "${VELK_JOBS:-$(nproc)}" --target "${races[@]}"
echo "== MPEG-1/2 video"
"$build/qo_mpeg2_decoder/mpeg2_vs_lavc_bench" "$@"
echo "== WMV2 and VC-1 video"
"$build/qo_wmv_player/wmv_video_vs_lavc_bench" "$@"
echo "== WMA v1, v2 and Pro"
"$build/qo_wmv_player/wma_vs_lavc_bench" "$@"
echo "== MPEG-1/2 files whole (reader + decoders) against libavformat + libavcodec"
"$build/qo_mpeg2_decoder/mpeg2_whole_vs_ffmpeg_bench" "$@"
echo "== WMA sound of ASF files whole (reader + decoder) against libavformat + libavcodec"
"$build/qo_wmv_player/wma_whole_vs_ffmpeg_bench" "$@"
