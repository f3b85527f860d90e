#!/usr/bin/env bash
# Sound on a busy machine, as a player hears it: velk plays the demo's title
# music (a looping 440 Hz tone from its bgm.bin) from a small assembled script
# with OpenAL Soft's wave driver, while busy loops (started here, BUSY of
# them, one per core by default) keep every core busy. The capture is then
# searched for holes, gaps of digital silence inside the music
# (audio_underrun_bench --analyze), and velk's log for its underrun count.
#   scripts/audio_load_check.sh [build-dir] [seconds]   (VELK=path checks another velk binary)
# Needs a build with the demo and the benchmarks (scripts/build.sh).
# Exit status: 0 when the capture has no hole.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
seconds=${2:-25}
busy=${BUSY:-$(nproc)}
velk=${VELK:-$build/player/velk}
demo=$build/examples/demo/game
hcbasm=$build/tools/hcbasm/hcbasm
bench=$build/player/audio_underrun_bench
for f in "$velk" "$bench" "$hcbasm" "$demo/bgm.bin"; do
  [[ -e $f ]] || { echo "missing $f: build it first with scripts/build.sh $build" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/game"
cp "$demo/bgm.bin" "$work/game/"
cat >"$work/check.hasm" <<HASM
.title "audio load check"
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall ThreadWait 1
.syscall ExitMode 1
main:
  push_i8 0
  push_string "bgm/theme.ogg"
  syscall AudioLoad
  push_i8 0
  push_true
  syscall AudioPlay
  push_i32 $((seconds * 1000))
  syscall ThreadWait
  push_i8 3
  syscall ExitMode
  ret
HASM
"$hcbasm" "$work/check.hasm" -o "$work/game/check.hcb" >/dev/null
printf '[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\nsample-type = int16\n[wave]\nfile = %s\n' \
  "$work/capture.wav" >"$work/alsoft.conf"

for _ in $(seq "$busy"); do
  (while :; do :; done) &
  pids+=($!)
done
echo "busy loops: $busy; the music plays for $seconds s"
(cd "$work" && XDG_RUNTIME_DIR=$work SDL_VIDEODRIVER=offscreen ALSOFT_DRIVERS=wave ALSOFT_CONF=$work/alsoft.conf \
  timeout $((seconds + 120)) "$velk" --project-dir "$work/game" >"$work/velk.log" 2>&1) ||
  { echo "velk failed:" >&2; cat "$work/velk.log" >&2; exit 2; }
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()
grep -h -A1 "underruns" "$work/velk.log" || echo "velk logged no underrun"
"$bench" --analyze "$work/capture.wav"
