#!/usr/bin/env bash
# Plays velk's bundled demo game (examples/demo): installs what is missing,
# builds velk and the demo's game directory, and runs it.
#   With a display: a window opens (Escape or the close button ends it).
#   Without one (DISPLAY unset): velk runs under Xvfb and xdotool plays the
#   demo through (the title fades in, a click on the Start button, the choice's
#   right box: the movie, the message window typing, a click, Space, Escape),
#   printing one line per stage. Every 10th frame is dumped as PNG to a folder
#   (default build/release/demo-frames, or $1) beside velk's log (velk.log)
#   and, through OpenAL Soft's wave driver, the sound (demo.wav). An ALSOFT_CONF
#   or ALSOFT_DRIVERS of your own is used as it is instead (then there is no
#   demo.wav). With --screenshot docs/demo.png is refreshed with the message
#   window's finished line.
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
log=$frames/velk.log
stage() { echo "play.sh: $*"; }

# The sound: captured into demo.wav unless the user chose an OpenAL Soft
# set-up of their own.
wav=
if [[ -n "${ALSOFT_CONF:-}" ]]; then
  sound="OpenAL Soft as your ALSOFT_CONF ($ALSOFT_CONF) says"
elif [[ -n "${ALSOFT_DRIVERS:-}" ]]; then
  sound="OpenAL Soft's $ALSOFT_DRIVERS driver (ALSOFT_DRIVERS)"
else
  wav=$frames/demo.wav
  printf '[general]\ndrivers = wave\n[wave]\nfile = %s\n' "$wav" >"$frames/alsoft.conf"
  export ALSOFT_CONF=$frames/alsoft.conf ALSOFT_DRIVERS=wave
  sound="recorded into $wav"
fi

n=90
while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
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
    ((SECONDS < end)) || { echo "play.sh: timed out waiting for: $*; see $log" >&2; return 1; }
    sleep 0.1
  done
}
logged() { (($(grep -c -- "$1" "$log") >= ${2:-1})); }  # logged TEXT [TIMES]
frame_count() { compgen -G "$frames/frame_*.png" | wc -l; }
has_frames() { (($(frame_count) >= $1)); }
wait_frames() {  # wait_frames N: until N more frames were dumped
  wait_until 120 has_frames $(($(frame_count) + $1))
}
wait_until 30 test -e "/tmp/.X11-unix/X$n"
stage "Xvfb on $DISPLAY; every 10th frame goes to $frames, the sound is $sound"
VELK_DUMP_DIR=$frames VELK_DUMP_FRAMES=$(seq -s, 10 10 6000) "$velk" --project-dir "$game" >"$log" 2>&1 &
velk_pid=$!
wait_until 120 xdotool search --name "velk demo" >/dev/null
window=$(xdotool search --name "velk demo" | head -1)
wait_until 120 has_frames 1
stage "the title fades in from black over the music; the stars move"
wait_frames 12
read -r wx wy <<<"$(xdotool getwindowgeometry --shell "$window" | awk -F= '/WIDTH/{w=$2} /HEIGHT/{h=$2} END{print int(w/2), int(h*0.8)}')"
xdotool mousemove --window "$window" 20 20
xdotool click 1                             # beside the button: the window takes the pointer
wait_frames 2
stage "the pointer on the Start button: it lights up and the cursor becomes the arrow of cursor1.ani"
xdotool mousemove --window "$window" "$wx" "$wy"
wait_frames 4
stage "a click on Start: the click sounds and a rule wipe leads to the choice"
xdotool click 1
wait_until 120 logged "demo: scene: Int(2)"
wait_frames 8
stage "Right: the right box, \"Watch the movie\" (the music rests)"
xdotool key --window "$window" Right
wait_until 120 logged "demo: movie: Int(1)"
wait_until 120 logged "demo: movie: Int(0)"
stage "the movie is over: the message window types a line with ruby"
wait_until 120 logged "demo: typed"
wait_frames 2
[[ $screenshot == 1 ]] && mkdir -p "$root/docs" && cp "$(ls "$frames"/frame_*.png | tail -1)" "$root/docs/demo.png"
stage "a click: the line is read"
xdotool click 1
wait_until 120 logged "demo: read"
stage "Space: back to the title"
xdotool key --window "$window" space
wait_until 120 logged "demo: scene: Int(1)" 2
wait_frames 8
stage "Escape: the music fades out and the game ends"
xdotool key --window "$window" Escape
status=0
wait "$velk_pid" || status=$?
velk_pid=
stage "velk exited with status $status; $(frame_count) frames in $frames (log: $log)"
if [[ -n "$wav" ]]; then
  if [[ -s "$wav" ]]; then
    stage "the sound: $wav (sox plays it: play $wav)"
  else
    stage "no sound was recorded (see $log)"
  fi
fi
exit "$status"
