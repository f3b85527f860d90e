#!/usr/bin/env bash
# Plays velk's bundled demo game (examples/demo): installs what is missing,
# builds velk and the demo's game directory, and runs it.
#
#   scripts/play.sh [--screenshot] [DIR]
#
# With a display (DISPLAY or WAYLAND_DISPLAY set): a window opens (Escape or
# the close button ends it).
# Without one (both unset or empty, or a DISPLAY whose X server does not
# answer, as xdpyinfo finds): velk runs under Xvfb and xdotool plays
# the demo through (the title fades in, a click on the Start button, the
# choice's right box: the movie, the message window typing, a click, Space,
# Escape), printing one line per stage. Every 10th frame is dumped as PNG to
# DIR (default build/release/demo-frames) beside velk's log (velk.log) and,
# through OpenAL Soft's wave driver, the sound (demo.wav). An ALSOFT_CONF or
# ALSOFT_DRIVERS of your own is used as it is instead (then there is no
# demo.wav). With --screenshot docs/demo.png is refreshed with the message
# window's finished line.
#
# play.sh writes only into a folder of its own: DIR must be new, empty, or one
# an earlier play.sh made (it holds the file .velk-play). Any other DIR is
# refused and left as it is. In its own folder play.sh replaces only the files
# it writes there; anything else put into it stays.
#
# A later run skips the package check while scripts/install-deps.sh and the
# installed packages are as they were, and cmake's configure once the build is
# configured. Ctrl-C (or SIGTERM) ends velk by that signal, then Xvfb, and
# play.sh exits with 130 (143).
#
# VELK_BUILD_DIR names the build (default build/release). VELK_PLAY_PREBUILT=1
# skips the package check and the build and plays what that build holds (the
# script's own test runs it so).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$root/build/release}
velk=$build/player/velk
game=$build/examples/demo/game
marker=.velk-play

stage() { echo "play.sh: $*"; }
usage() { echo "usage: scripts/play.sh [--screenshot] [DIR]" >&2; }

screenshot=0
frames=
while (($#)); do
  case $1 in
    --screenshot) screenshot=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "play.sh: unknown option $1" >&2
      usage
      exit 2
      ;;
    *)
      if [[ -n $frames ]]; then
        echo "play.sh: one DIR only ($frames, then $1)" >&2
        usage
        exit 2
      fi
      frames=$1
      ;;
  esac
  shift
done

# A DISPLAY whose X server does not answer (a closed session, a variable left
# from another machine) or refuses the connection (a display of another user,
# without its cookie) is no display: the demo plays headless. Only xdpyinfo
# (x11-utils, which scripts/install-deps.sh installs) can tell, so the display
# is asked once it is there; a Wayland display is taken as it is.
display=0
display_probed=0
[[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]] && display=1
probe_display() {
  ((display)) && command -v xdpyinfo >/dev/null 2>&1 || return 0
  display_probed=1
  [[ -n ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]] || return 0
  local said
  if ! said=$(timeout 10 xdpyinfo 2>&1 >/dev/null); then
    # A server that runs but turns velk away says why (X's "Authorization
    # required, ..."); xdpyinfo's own "unable to open display" line is not it.
    said=$(printf '%s\n' "$said" | grep -v -e '^ *$' -e 'unable to open display' | head -n 1) || true
    if [[ -n $said ]]; then
      stage "the display $DISPLAY refused the connection (its X server said: \"$said\"), so the demo plays" \
        "headless on an Xvfb of its own"
    else
      stage "the display $DISPLAY does not answer, so the demo plays headless on an Xvfb of its own"
    fi
    display=0
  fi
}
probe_display

# Whether the frames may go to $frames, told before anything is built. Only a
# folder play.sh made (the marker), an empty one or a new one will do: a folder
# of the user's is never written into, let alone emptied.
check_frames_dir() {
  frames=${frames:-$build/demo-frames}
  if [[ -e $frames || -L $frames ]]; then
    if [[ ! -d $frames ]]; then
      echo "play.sh: $frames is not a folder; name a new or an empty folder for the frames" >&2
      exit 1
    fi
    if [[ ! -f $frames/$marker ]]; then
      if ! listing=$(find "$frames" -mindepth 1 -maxdepth 1 -print -quit 2>&1); then
        echo "play.sh: $frames cannot be read ($listing); name a new or an empty folder for the frames" >&2
        exit 1
      fi
      # An earlier play.sh wrote no marker: its default folder, holding only
      # what it wrote (frames, the log and the sound), is taken as its own.
      if [[ -n $listing && $frames == "$build/demo-frames" ]] && ! find "$frames" -mindepth 1 -maxdepth 1 ! -name 'frame_*.png' ! -name velk.log \
        ! -name demo.wav ! -name alsoft.conf | grep -q .; then
        listing=
      fi
      if [[ -n $listing ]]; then
        echo "play.sh: $frames is not empty and was not made by play.sh (it has no $marker file)," \
          "so it is left as it is. Name a new or an empty folder for the frames, or remove this one." >&2
        exit 1
      fi
    fi
  fi
}

if ((display)); then
  if [[ -n $frames || $screenshot == 1 ]]; then
    stage "a display is set, so the demo opens in a window; DIR and --screenshot are for the headless run" \
      "(DISPLAY= WAYLAND_DISPLAY= scripts/play.sh ...)"
  fi
else
  check_frames_dir
fi

if [[ ${VELK_PLAY_PREBUILT:-} == 1 ]]; then
  for needed in "$velk" "$game/demo.hcb"; do
    [[ -e $needed ]] || { echo "play.sh: VELK_PLAY_PREBUILT=1 but $needed is not built" >&2; exit 1; }
  done
else
  # The package check and the configure are done once: a later run skips the
  # check while install-deps.sh and the installed packages are as they were
  # (dpkg's status file changes with every install and removal), and the
  # configure while the build folder is configured (ninja runs cmake again by
  # itself when a CMakeLists.txt changes).
  deps_stamp=$build/.velk-play-deps
  deps_key() {
    { sha256sum <"$root/scripts/install-deps.sh" && stat -c '%Y %s' /var/lib/dpkg/status 2>/dev/null; } |
      sha256sum | cut -d' ' -f1
  }
  key=$(deps_key)
  if [[ -f $deps_stamp && $(<"$deps_stamp") == "$key" ]]; then
    stage "the packages velk needs are as the last run found them (scripts/install-deps.sh not run)"
  else
    stage "checking the packages velk needs (scripts/install-deps.sh)"
    "$root/scripts/install-deps.sh"
    key=$(deps_key)  # an install changed dpkg's status file
  fi
  first_build=0
  if [[ ! -f $build/CMakeCache.txt || ! -f $build/build.ninja ]]; then
    first_build=1
    stage "configuring the build in $build (cmake)"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  echo "$key" >"$deps_stamp"
  # Whether there is anything to build: ninja's dry run, given its manifest by
  # its full path so that it leaves out cmake's check of its globbed folders
  # (a step a dry run always takes for work). Should that check find a new
  # file after all, the building is said when its first step is done.
  building=0
  if ((first_build)); then
    stage "building velk and the demo in $build (the first build takes a while)"
    building=1
  elif [[ $(ninja -C "$build" -f "$build/build.ninja" -n velk velk_demo 2>&1) != *"ninja: no work to do."* ]]; then
    stage "building velk and the demo in $build"
    building=1
  fi
  # ninja's own progress lines are turned into a count of steps done: in place
  # on a terminal, else a line at every tenth. Everything else (the
  # compiler's messages, a failed step) passes through as it is.
  progress() {
    local line steps total tenth last=-1 shown=0
    while IFS= read -r line; do
      if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
        steps=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
        ((steps > 0)) || continue  # cmake's check of its globbed folders, before the build
        if ((!building)); then
          stage "building velk and the demo in $build"
          building=1
        fi
        if [[ -t 1 ]]; then
          printf '\rplay.sh: building: %d of %d steps done' "$steps" "$total"
          shown=1
        else
          tenth=$((steps * 10 / total))
          if ((tenth != last)); then
            stage "building: $steps of $total steps done"
            last=$tenth
          fi
        fi
      elif [[ $line != "ninja: no work to do." ]]; then
        ((shown)) && printf '\n'
        shown=0
        printf '%s\n' "$line"
      fi
    done
    ((shown)) && printf '\n'
    ((building)) || stage "velk and the demo in $build are up to date: nothing to build"
    return 0
  }
  if ! NINJA_STATUS='[%f/%t] ' cmake --build "$build" -j "$(nproc)" --target velk velk_demo 2>&1 | progress; then
    echo "play.sh: the build failed (its messages are above)" >&2
    exit 1
  fi
fi

# xdpyinfo came with the packages: the display is asked now.
if ((display && !display_probed)); then
  probe_display
  ((display)) || check_frames_dir
fi

if ((display)); then
  stage "playing the demo in a window (Escape or the window's close button ends it)"
  exec "$velk" --project-dir "$game"
fi

# The folder is play.sh's from here on: marked, and cleared of what an
# earlier run wrote into it (and of nothing else).
mkdir -p "$frames"
echo "made by velk's scripts/play.sh, which replaces its frame_*.png, velk.log, demo.wav and alsoft.conf on every run" \
  >"$frames/$marker"
find "$frames" -maxdepth 1 -type f -name 'frame_[0-9]*.png' -delete
rm -f "$frames/velk.log" "$frames/demo.wav" "$frames/alsoft.conf"
log=$frames/velk.log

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

velk_pid=
xvfb=
signal=  # the signal that ended play.sh, passed on to velk
display_file=$(mktemp)
# How velk's wait status reads: an exit status, or the signal that ended it.
ended() {
  if (($1 > 128 && $1 < 128 + 65)); then
    echo "was ended by SIG$(kill -l "$1")"
  else
    echo "exited with status $1"
  fi
}
# velk first, with the signal play.sh got (else SIGTERM), and waited for while
# its display is still there; then Xvfb. A velk that has not ended after 10 s
# is killed.
cleanup() {
  trap '' INT TERM
  if [[ -n $velk_pid ]]; then
    kill -s "${signal:-TERM}" "$velk_pid" 2>/dev/null || true
    local tries=100
    while kill -0 "$velk_pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.1; done
    kill -s KILL "$velk_pid" 2>/dev/null || true
    local status=0
    wait "$velk_pid" 2>/dev/null || status=$?
    stage "velk $(ended "$status"); $(frame_count) frames in $frames (log: $log)"
    velk_pid=
  fi
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -f "$display_file"
}
trap cleanup EXIT
# Interrupted (Ctrl-C, a kill): velk and Xvfb end with the script.
trap 'signal=INT; stage "interrupted (SIGINT)"; exit 130' INT
trap 'signal=TERM; stage "interrupted (SIGTERM)"; exit 143' TERM
wait_until() {  # wait_until SECONDS COMMAND...: polls, never sleeps blindly for long
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    if [[ -n $velk_pid ]] && ! kill -0 "$velk_pid" 2>/dev/null; then
      echo "play.sh: velk ended while play.sh waited for: $*; see $log" >&2
      return 1
    fi
    ((SECONDS < end)) || { echo "play.sh: timed out waiting for: $*; see $log" >&2; return 1; }
    sleep 0.1
  done
}
logged() { (($(grep -c -- "$1" "$log") >= ${2:-1})); }  # logged TEXT [TIMES]
# Counted by a glob in this shell: the polls run ten times a second, and an
# interrupt that lands in a command substitution's subshell can make bash exit
# with 2 instead of running the trap.
frame_count() {
  local found=("$frames"/frame_*.png)
  [[ -e ${found[0]} ]] || found=()
  echo "${#found[@]}"
}
has_frames() {
  local found=("$frames"/frame_*.png)
  [[ -e ${found[0]} ]] || found=()
  ((${#found[@]} >= $1))
}
wait_frames() {  # wait_frames N: until N more frames were dumped
  wait_until 120 has_frames $(($(frame_count) + $1))
}
# Xvfb picks a free display number itself and writes it once it is ready. It
# runs in a session of its own, so that Ctrl-C on the terminal reaches velk
# (and play.sh, which then ends it) and not Xvfb under velk's window.
setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
wait_until 30 test -s "$display_file"
export DISPLAY=:$(head -n 1 "$display_file")
stage "playing the demo headless on Xvfb ($DISPLAY); every 10th frame goes to $frames, the sound is $sound"
# The x11 driver only: velk must not fall back to a driver without windows.
# A background job of a script starts with SIGINT and SIGQUIT ignored: velk
# gets them back at their default, so Ctrl-C ends it as it would in a shell.
SDL_VIDEODRIVER=x11 VELK_DUMP_DIR=$frames VELK_DUMP_FRAMES=$(seq -s, 10 10 6000) env --default-signal=INT,QUIT \
  "$velk" --project-dir "$game" >"$log" 2>&1 &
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
stage "velk $(ended "$status"); $(frame_count) frames in $frames (log: $log)"
if [[ -n "$wav" ]]; then
  if [[ -s "$wav" ]]; then
    stage "the sound: $wav (sox plays it: play $wav)"
  else
    stage "no sound was recorded (see $log)"
  fi
fi
exit "$status"
