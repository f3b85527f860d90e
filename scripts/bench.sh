#!/usr/bin/env bash
# Builds and runs the frame and movie benchmarks with their anchors, and the
# real program on two assembled games, then prints the figures side by side.
# Not part of CI: the numbers depend on the machine and its load.
#
#   scripts/bench.sh [build-dir]       (default build/release)
#
# What it reports:
#   render    BM_Frame (whole frames: preparation, both passes, present,
#             glFinish) beside its CPU part, and the ratios to SDL2's renderer
#             (BM_FrameVsSdl) and to the minimal GL loop's redraw, copy of a
#             kept picture and bare swap (BM_IdleVsMinimalGl), each measured
#             interleaved in one run
#   anchors   SDL2's renderer and the minimal GL loop alone, and SDL2's
#             renderer on the 4096-prim scene in a program of its own
#             (sdl_scene_plain), which the in-process anchor should match
#   movie     YUV->RGBA against libswscale (BM_YuvVsSwscale) and the movies
#             drawn through the renderer (BM_*Movie720p)
#   program   CPU seconds per second of velk on a 1280x720 game that plays a
#             10 s 720p movie (MPEG-2, then VC-1) and on the same game without
#             the movie, both 12 s long; the difference is the movie's cost
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-offscreen}
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
export ALSOFT_DRIVERS=${ALSOFT_DRIVERS:-null}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target render_bench anchor_bench sdl_scene_plain movie_bench yuv_bench velk hcbasm >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== render"
"$build/player/render_bench" --benchmark_filter='BM_Frame|BM_IdleVsMinimalGl|BM_CollectAndQuads' \
  --benchmark_min_time=2
echo "== anchors"
"$build/player/anchor_bench" --benchmark_min_time=2
"$build/player/sdl_scene_plain"
echo "== movie"
"$build/player/yuv_bench" --benchmark_min_time=1
"$build/player/movie_bench" --benchmark_filter='Movie720p'

echo "== program"
# A 1280x720 game (mode 8): a full-screen tile, optionally a movie, 12 s long.
game() {
  local dir=$1 movie=$2
  mkdir -p "$dir/movie"
  local play=""
  if [ -n "$movie" ]; then
    cp "$movie" "$dir/movie/"
    play="  push_string \"movie/$(basename "$movie")\"
  push_i8 1
  syscall Movie"
  fi
  cat >"$dir/game.hasm" <<EOF
.title "bench"
.mode 8
.globals 1 0
.syscall ExitMode 1
.syscall ThreadSleep 1
.syscall ColorSet 5
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall Movie 2
main:
  push_i8 3
  syscall ExitMode
  push_i8 10
  push_i8 40
  push_i8 60
  push_i8 90
  push_i16 255
  syscall ColorSet
  push_i8 1
  push_i8 10
  push_i8 0
  push_i8 0
  push_i16 1280
  push_i16 720
  syscall PrimSetTile
  push_i8 1
  push_i8 0
  syscall PrimGroupIn
$play
  push_i16 12000
  syscall ThreadSleep
  ret
EOF
  "$build/tools/hcbasm/hcbasm" "$dir/game.hasm" -o "$dir/game.hcb"
}
# Runs velk on a game; prints "cpu_seconds wall_seconds".
run_game() {
  local dir=$1 start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$dir/time.txt" "$build/player/velk" --project-dir "$dir" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  python3 -c "u,s=open('$dir/time.txt').read().split()[-2:]; print(float(u)+float(s), $end-$start)"
}
# The movie's cost per movie second: the movie game's CPU time less what the
# idle game spends in the same wall time.
movie_cost() {
  python3 -c "
cpu_i, wall_i = map(float, '$1'.split()); cpu_m, wall_m = map(float, '$2'.split())
print(f'{(cpu_m - cpu_i / wall_i * wall_m) / $3:.3f} cpu s per movie second '
      f'(movie game {cpu_m:.2f} s cpu in {wall_m:.2f} s, idle game {cpu_i / wall_i:.3f} cpu s/s)')"
}
mpeg="$build/movie_fixtures/bench_720p.mpg"
if [ ! -f "$mpeg" ]; then
  mkdir -p "$(dirname "$mpeg")"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 -f lavfi \
    -i sine=frequency=440:duration=10 -c:v mpeg2video -b:v 8M -c:a mp2 -f vob "$mpeg"
fi
vc1="$root/../shared/media/asf/timecode-short-vc1-adv.wmv"  # 2 s of 1280x720 VC-1
game "$work/idle" ""
game "$work/mpeg" "$mpeg"
idle=$(run_game "$work/idle")
echo "idle game: $(python3 -c "c,w=map(float,'$idle'.split()); print(f'{c/w:.3f} cpu s/s')")"
echo "MPEG-2 720p: $(movie_cost "$idle" "$(run_game "$work/mpeg")" 10)"
if [ -f "$vc1" ]; then
  game "$work/vc1" "$vc1"
  echo "VC-1 720p: $(movie_cost "$idle" "$(run_game "$work/vc1")" 2)"
fi

# ---- decoders against libavcodec (one thread): every file of the shared media and the
# ffmpeg-made race streams decoded K times in one process; "ratio FILE [STREAM] R best B"
# lines are ours / libavcodec CPU time per decode, the median batch and the fastest
# (target <= 1). The race feeds both sides packets split beforehand; the "whole" benches
# then decode the same files from disk with the reader's work included, against
# libavformat + libavcodec (+ libswresample to the same float samples).
# DECODER_RACE_ROUNDS sets the batches per side (default 7).
echo "== decoders: MPEG-1/2 video, WMV2 and VC-1 video, WMA v1/v2/Pro"
cmake --build "$build" --target mpeg2_vs_lavc_bench wmv_video_vs_lavc_bench wma_vs_lavc_bench >/dev/null
"$build/qo_mpeg2_decoder/mpeg2_vs_lavc_bench" --rounds "${DECODER_RACE_ROUNDS:-7}"
"$build/qo_wmv_player/wmv_video_vs_lavc_bench" --rounds "${DECODER_RACE_ROUNDS:-7}"
"$build/qo_wmv_player/wma_vs_lavc_bench" --rounds "${DECODER_RACE_ROUNDS:-7}"
echo "== decoders whole: MPEG-1/2 files, WMA sound of ASF files (reader + decoder)"
cmake --build "$build" --target mpeg2_whole_vs_ffmpeg_bench wma_whole_vs_ffmpeg_bench >/dev/null
"$build/qo_mpeg2_decoder/mpeg2_whole_vs_ffmpeg_bench" --rounds "${DECODER_RACE_ROUNDS:-7}"
"$build/qo_wmv_player/wma_whole_vs_ffmpeg_bench" --rounds "${DECODER_RACE_ROUNDS:-7}"

# == save: capture + encode of the full benchmark scene (the program's path:
# the slot file built in the save writer's returned buffer, beside the plain
# record encoding into a fresh buffer), decode + apply (into a game holding the
# saved images, and into one holding none, each image its own file), and a
# save's write path: the frame thread's share with the background writer
# beside the whole save on the frame thread as before, and the writer's
# own share (temporary file, fsync, rename).
echo "== save"
cmake --build "$build" --target save_bench >/dev/null
"$build/player/save_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_filter='BM_(CaptureAndEncode|CaptureAndEncodeSlotFile|DecodeAndApply|DecodeAndApplyCold|SaveSlotFile|SaveSlotFileFrameShare|SaveSlotFileBackground)(/|$)' |
  grep -E '^BM_.*_median'

echo "== program: VC-1 ten seconds"
# The 2 s VC-1 file alone is a small difference on two 12 s runs; played five
# times in one game it gives a steadier cost per movie second.
if [ -f "$vc1" ]; then
  vc1_game="$work/vc1x5"
  game "$vc1_game" "$vc1"
  python3 - "$vc1_game/game.hasm" "$(basename "$vc1")" <<'PY'
import sys
path, name = sys.argv[1], sys.argv[2]
text = open(path).read()
play = f'  push_string "movie/{name}"\n  push_i8 1\n  syscall Movie\n'
text = text.replace(play, (play + "  push_i16 2200\n  syscall ThreadSleep\n") * 5)
text = text.replace("  push_i16 12000\n  syscall ThreadSleep", "  push_i16 1000\n  syscall ThreadSleep")
open(path, "w").write(text)
PY
  "$build/tools/hcbasm/hcbasm" "$vc1_game/game.hasm" -o "$vc1_game/game.hcb"
  echo "VC-1 720p x5: $(movie_cost "$idle" "$(run_game "$vc1_game")" 10)"
fi

echo "== text"
# A 1280x720 slot (20 lines, ruby, outline, shadow) printed cold and warm,
# interleaved with a FreeType anchor (FT_Stroker outline, shadow, straight-alpha
# compositing); ratio = velk / anchor, allocs_per_print = velk's heap allocations.
cmake --build "$build" --target text_bench >/dev/null
"$build/player/text_bench" --benchmark_filter='VsAnchor' --benchmark_min_time=2

echo "== startup"
# velk on an empty game beside an SDL2 + GL 3.3 window that draws one frame,
# run in turn as child processes: wall time and peak resident set of each.
cmake --build "$build" --target startup_bench startup_anchor velk hcbasm >/dev/null
"$build/player/startup_bench"

echo "== program under X (Xvfb)"
# The program blocks above use SDL's offscreen driver, whose swap presents
# nothing: the GL driver renders a frame only when something else flushes it,
# so the idle game almost never renders its frames, while every new movie
# picture (its copy into the virtual target waits for the frame before it)
# makes one frame render. Under an X server every swap renders the frame, as
# on a user's desktop; the movie's cost there is what it adds to frames the
# game draws anyway. The same games, run under Xvfb.
if command -v xvfb-run >/dev/null; then
  run_game_x11() {
    local dir=$1 start end
    start=$(date +%s.%N)
    xvfb-run -a env SDL_VIDEODRIVER=x11 /usr/bin/time -f "%U %S" -o "$dir/time.txt" \
      "$build/player/velk" --project-dir "$dir" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    python3 -c "u,s=open('$dir/time.txt').read().split()[-2:]; print(float(u)+float(s), $end-$start)"
  }
  idle_x11=$(run_game_x11 "$work/idle")
  echo "idle game (X): $(python3 -c "c,w=map(float,'$idle_x11'.split()); print(f'{c/w:.3f} cpu s/s')")"
  echo "MPEG-2 720p (X): $(movie_cost "$idle_x11" "$(run_game_x11 "$work/mpeg")" 10)"
  if [ -f "$work/vc1x5/game.hcb" ]; then
    echo "VC-1 720p x5 (X): $(movie_cost "$idle_x11" "$(run_game_x11 "$work/vc1x5")" 10)"
  fi
else
  echo "xvfb-run not found: skipped"
fi

# The pause at a drawing state's first use (a shader built by llvmpipe at the
# first draw): the frame that first draws with it beside the next one, without
# and with the warm-up that readies the states in frames with time to spare.
# Mesa's disk cache is left out, as on a first run.
echo "== first use"
cmake --build "$build" --target first_use_bench >/dev/null
MESA_SHADER_CACHE_DISABLE=true "$build/player/first_use_bench"
