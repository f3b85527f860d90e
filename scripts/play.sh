#!/usr/bin/env bash
# Plays velk's bundled demo game (examples/demo): installs what is missing,
# builds velk and the demo's game directory, and runs it.
#   With a display: a window opens (Escape or the close button ends it).
#   Without one (DISPLAY unset): velk runs under Xvfb (sound through OpenAL
#   Soft's null driver), xdotool plays the demo for about fifteen seconds
#   (the title fades in, a click on the button, the choice's right box: the
#   movie, the message window typing, a click, Space, Escape), the frames are
#   dumped to a folder (default build/release/demo-frames, or $1) and the
#   script prints where they are; with --screenshot docs/demo.png is refreshed
#   with the message window's finished line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${VELK_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velk velk_demo
velk=$build/player/velk
game=$build/examples/demo/game

if [[ -n "${DISPLAY:-}" ]]; then
  exec "$velk" --project-dir "$game"
fi

screenshot=0
if [[ "${1:-}" == "--screenshot" ]]; then screenshot=1; shift; fi
frames=${1:-$build/demo-frames}
rm -rf "$frames" && mkdir -p "$frames"
n=90
while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
velk_pid=
cleanup() {
  [[ -n "$velk_pid" ]] && kill "$velk_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
wait_until() {  # wait_until SECONDS COMMAND...: polls, never sleeps blindly for long
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < end)) || { echo "play.sh: timed out waiting for: $*" >&2; return 1; }
    sleep 0.1
  done
}
wait_until 10 test -e "/tmp/.X11-unix/X$n"
ALSOFT_DRIVERS=${ALSOFT_DRIVERS:-null} VELK_DUMP_DIR=$frames VELK_DUMP_FRAMES=$(seq -s, 10 10 3000) \
  "$velk" --project-dir "$game" >"$frames/velk.log" 2>&1 &
velk_pid=$!
wait_until 20 xdotool search --name "velk demo" >/dev/null
window=$(xdotool search --name "velk demo" | head -1)
has_frame() { compgen -G "$frames/frame_*.png" >/dev/null; }
frame_count() { compgen -G "$frames/frame_*.png" | wc -l; }
has_frames() { (($(frame_count) >= $1)); }
wait_frames() {  # wait_frames N: until N more frames were dumped
  wait_until 20 has_frames $(($(frame_count) + $1))
}
wait_until 20 has_frame
wait_frames 12                              # the title fades in
read -r wx wy <<<"$(xdotool getwindowgeometry --shell "$window" | awk -F= '/WIDTH/{w=$2} /HEIGHT/{h=$2} END{print int(w/2), int(h*0.8)}')"
xdotool mousemove --window "$window" 20 20
xdotool click 1                             # beside the button: the window takes the pointer
wait_frames 2
xdotool mousemove --window "$window" "$wx" "$wy"
wait_frames 4
xdotool click 1                             # the button: a click and a wipe to the choice
wait_frames 8
xdotool key --window "$window" Right        # the right box: the movie, then the message window
wait_until 30 grep -q "demo: typed" "$frames/velk.log"
wait_frames 20                              # the line types out
[[ $screenshot == 1 ]] && mkdir -p "$root/docs" && cp "$(ls "$frames"/frame_*.png | tail -1)" "$root/docs/demo.png"
xdotool click 1
wait_frames 4
xdotool key --window "$window" space
wait_frames 8
xdotool key --window "$window" Escape
status=0
wait "$velk_pid" || status=$?
velk_pid=
echo "velk exited with status $status; $(frame_count) frames dumped in $frames (log: $frames/velk.log)"
