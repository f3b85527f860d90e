#!/usr/bin/env bash
# Plays velk's bundled demo game (examples/demo): installs what is missing,
# builds velk and the demo's game directory, and runs it.
#
#   scripts/play.sh [--screenshot] [DIR]
#
# With a display (DISPLAY or WAYLAND_DISPLAY set): a window opens (Escape or
# the close button ends it); velk takes play.sh's place, so its exit status
# is play.sh's.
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
# an earlier play.sh made (it holds the file .velk-play). Any other DIR, or one
# that cannot be made, is refused before anything is installed or built, and
# left as it is. In its own folder play.sh replaces only the files it writes
# there; anything else put into it stays. One play.sh at a time plays into a
# folder: a second one is refused, at once or, while the first still installs
# or builds in the same build folder, once that is done. One at a time
# installs and builds in a build folder: a second one waits until the first
# has built. A lock left by a play.sh that is gone is taken over, saying so.
#
# A display that takes the connection but does not answer (a busy server, or a
# program holding it) is waited for as velk waits for it: play.sh says so at
# 3 s and plays headless when it has not answered in 20 s.
#
# A later run skips the package check while scripts/install-deps.sh and the
# installed packages are as they were, and cmake's configure once the build is
# configured. Ctrl-C (or SIGTERM, or SIGHUP from a closed terminal) ends
# play.sh in any phase: velk by that signal and then Xvfb, or the package check
# or the build with all they started; play.sh says so and exits with 130 (143,
# 129). When its output is gone (a closed pipe, as in play.sh | head), play.sh
# ends the same way within a second, silently, with 141, in any phase. Nothing
# it started is left running, and no temporary file; its locks end with it.
#
# VELK_BUILD_DIR names the build (default build/release). VELK_PLAY_PREBUILT=1
# skips the package check and the build and plays what that build holds (the
# script's own test runs it so). For that test, two commands can be stood in
# for: VELK_PLAY_DEPS_COMMAND runs instead of scripts/install-deps.sh, every
# time (no record of the check is read or kept), and VELK_PLAY_BUILD_COMMAND
# instead of cmake's configure and build (its output is read as ninja's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$root/build/release}
velk=$build/player/velk
game=$build/examples/demo/game
marker=.velk-play

# Output that cannot be written (a closed pipe or terminal) ends play.sh as a
# SIGPIPE does.
stage() { printf 'play.sh: %s\n' "$*" 2>/dev/null || output_lost; }
say() { printf '%s\n' "$*" >&2 2>/dev/null || output_lost; }  # to stderr
usage() { say "usage: scripts/play.sh [--screenshot] [DIR]"; }

# The end, whatever the phase. A signal (or the lost output) ends play.sh with
# 128 + its number; cleanup, at every exit, ends velk with that signal (SIGTERM
# for a lost output) and waits for it, then ends whatever else play.sh started
# (the package check, the build and its compilers, Xvfb) and waits for that,
# and removes its temporary files. Its writes may fail: it goes on regardless.
velk_pid=
signal=   # the signal that ended play.sh, passed on to velk
ending=0
display_file=
scratch=  # play.sh's temporary file for command output (see capture)
watched=  # the empty file the watch on a piped output follows
# A child play.sh has forked but that has not yet started its command still
# has play.sh's traps for a moment: a signal (end_children's SIGTERM to a
# child started just before) or its exit landing there must end that child
# alone, by the signal, never run play.sh's ending in it (it would wait for
# itself among play.sh's children and be killed 10 s later).
in_child() { [[ $BASHPID != "$$" ]]; }
on_signal() {  # on_signal NAME
  if in_child; then
    trap - "$1"
    kill -s "$1" "$BASHPID"
    exit 1
  fi
  ((ending)) && return 0
  ending=1
  trap '' INT TERM HUP PIPE
  signal=$1
  [[ $1 == PIPE ]] || stage "interrupted (SIG$1)"
  local -A number=([HUP]=1 [INT]=2 [PIPE]=13 [TERM]=15)
  exit $((128 + number[$1]))
}
output_lost() { on_signal PIPE; }
# The processes below play.sh, at any depth, read from /proc (no process is
# started for it): descendants ARRAY. Each process's children are listed in
# /proc/PID/task/*/children where the kernel has them (a few reads, where a
# busy machine has hundreds of processes); else every process's parent is
# read.
descendants() {
  local -n found=$1
  local -A kids=()
  local stat line pid ppid i=0 queue children
  found=()
  if [[ -r /proc/$$/task/$$/children ]]; then
    queue=("$$")
    while ((i < ${#queue[@]})); do
      pid=${queue[i++]}
      for stat in /proc/"$pid"/task/*/children; do
        children=()
        IFS=' ' read -r -a children 2>/dev/null <"$stat" || true
        ((${#children[@]})) || continue
        found+=("${children[@]}")
        queue+=("${children[@]}")
      done
    done
    return 0
  fi
  for stat in /proc/[0-9]*/stat; do
    IFS= read -r line 2>/dev/null <"$stat" || continue
    pid=${line%% *}
    line=${line##*) }  # the name, in brackets, may hold anything
    ppid=${line#* }
    ppid=${ppid%% *}
    kids[$ppid]+=" $pid"
  done
  # shellcheck disable=SC2206  # numbers only
  queue=(${kids[$$]:-})
  while ((i < ${#queue[@]})); do
    pid=${queue[i++]}
    found+=("$pid")
    # shellcheck disable=SC2206
    queue+=(${kids[$pid]:-})
  done
}
# A child whose parent has ended (a package check's or a build's child that
# outlived it, Ctrl-C having ended it) is no longer below play.sh: every
# process play.sh starts carries a mark in its environment, and those of its
# user's processes that still carry it are found too: marked ARRAY.
export VELK_PLAY_RUN="$$.$SRANDOM"
marked() {
  local -n marks=$1
  local file
  marks=()
  while IFS= read -r file; do
    file=${file#/proc/}
    marks+=("${file%/environ}")
  done < <(grep -lzx -- "VELK_PLAY_RUN=$VELK_PLAY_RUN" /proc/[0-9]*/environ 2>/dev/null)
}
running() {  # running PID: alive and not a zombie
  local line
  IFS= read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  line=${line##*) }
  [[ ${line%% *} != Z ]]
}
# It runs under set -e too (before velk takes play.sh's place): a process
# that ended meanwhile fails its kill, which must not end play.sh.
# A process ended in one round may have started another just before (the
# output watch's sh its tail, which outlives it holding play.sh's output):
# rounds go on until one finds nothing.
end_children() {
  local round
  for ((round = 0; round < 5; round++)); do
    end_children_round || return 0
  done
}
end_children_round() {  # status 1 when nothing was left to end
  local pids more pid tries left
  # Those below play.sh are ended first, so that they end while the marked
  # ones are looked for (which takes a while on a busy machine).
  descendants pids
  ((${#pids[@]} == 0)) || kill -s TERM "${pids[@]}" 2>/dev/null || true
  marked more
  for pid in "${more[@]}"; do
    if [[ $pid != "$$" ]] && running "$pid"; then
      pids+=("$pid")
      kill -s TERM "$pid" 2>/dev/null || true
    fi
  done
  ((${#pids[@]})) || return 1
  for ((tries = 200; tries > 0; tries--)); do
    left=()
    for pid in "${pids[@]}"; do running "$pid" && left+=("$pid"); done
    ((${#left[@]})) || break
    bare sleep 0.05
  done
  ((${#left[@]} == 0)) || kill -s KILL "${left[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  return 0
}
cleanup() {
  local status=$?
  in_child && exit "$status"
  ending=1
  trap '' INT TERM HUP PIPE
  set +e
  IFS=$' \t\n'  # a trap that ran inside "IFS= read" has it empty
  if [[ -n $velk_pid ]]; then
    local velk_signal=${signal:-TERM}
    [[ $velk_signal == PIPE ]] && velk_signal=TERM
    kill -s "$velk_signal" "$velk_pid" 2>/dev/null
    local tries=100
    while running "$velk_pid" && ((tries-- > 0)); do bare sleep 0.1; done
    kill -s KILL "$velk_pid" 2>/dev/null
    local velk_status=0 how count
    wait "$velk_pid" 2>/dev/null || velk_status=$?
    ended how "$velk_status"
    frame_count count
    stage "velk $how; $count frames in $frames (log: $log)"
    velk_pid=
  fi
  end_children
  local file files=()
  for file in "$display_file" "$scratch" "$watched"; do [[ -z $file ]] || files+=("$file"); done
  ((${#files[@]} == 0)) || rm -f "${files[@]}"
  exit "$status"
}
trap cleanup EXIT
for sig in INT TERM HUP PIPE; do
  # shellcheck disable=SC2064
  trap "on_signal $sig" "$sig"
done
# The locks play.sh holds (on its folder for the frames, and on the build
# folder while it installs and builds) are open descriptors of its own. No
# child inherits them: each is closed in every command play.sh starts (run,
# capture, bare and the commands started in the background), so that a lock
# ends with play.sh even when a child outlives it (a SIGKILL leaves the build's
# compilers running). A lock not held is /dev/null, so that the closing
# always names a descriptor.
exec {frames_lock}</dev/null {build_lock}</dev/null
# A command in the foreground, without the locks: bare COMMAND... Like run,
# a call of bare is never redirected (a trap that runs while its command runs
# would write where the command's output goes).
bare() { "$@"; } {frames_lock}>&- {build_lock}>&-
# A child play.sh waits for. bash runs a trap only once the command in the
# foreground has ended, so it runs in the background and play.sh waits for it
# (a wait a signal cuts short), with SIGINT and SIGQUIT at their defaults, so
# that Ctrl-C reaches it as it would in the foreground: run COMMAND...
# A trap runs inside that wait with the output play.sh has there: a call of
# run (or of a function that calls it) is never redirected, only the child
# itself is (as capture does), or the trap's lines would go where the child's
# output goes.
run() {
  env --default-signal=INT,QUIT "$@" {frames_lock}>&- {build_lock}>&- &
  wait "$!"
}
# No command substitution runs once the traps are set: a signal that lands in
# its subshell before bash has reset the traps there runs play.sh's trap in
# the subshell, where bash (5.2) fails to parse it and exits with 2, and then
# the parent, its command substitution having ended by itself, lets the
# signal go and ends with that 2. A command's output is read from a file of
# play.sh's instead, the command run as run runs it: capture [--with-errors]
# NAME COMMAND... sets NAME as NAME=$(COMMAND...) would and returns COMMAND's
# status.
capture() {
  local capture_errors=0
  [[ $1 == --with-errors ]] && { capture_errors=1; shift; }
  local -n capture_into=$1
  shift
  local capture_status=0
  if ((capture_errors)); then
    env --default-signal=INT,QUIT "$@" >"$scratch" 2>&1 {frames_lock}>&- {build_lock}>&- &
  else
    env --default-signal=INT,QUIT "$@" >"$scratch" {frames_lock}>&- {build_lock}>&- &
  fi
  wait "$!" || capture_status=$?
  capture_into=
  IFS= read -r -d '' capture_into <"$scratch" || true
  while [[ $capture_into == *$'\n' ]]; do capture_into=${capture_into%$'\n'}; done
  return "$capture_status"
}
# A new file that only this run of play.sh uses: new_file NAME PATH. NAME is
# set first, so that cleanup removes the file whenever a signal comes.
# shellcheck disable=SC2034  # NAME is the caller's variable
new_file() {
  local -n new_file_name=$1
  new_file_name=$2
  set -C
  if ! : >"$2"; then
    new_file_name=
    say "play.sh: cannot make the temporary file $2"
    exit 1
  fi
  set +C
}
new_file scratch "${TMPDIR:-/tmp}/velk-play.$$.$SRANDOM"
# A closed output ends play.sh within a second in any phase, also while it
# writes nothing (a long silent build step, the play): where its output is a
# pipe, a tail that writes nothing watches it and then sends play.sh the
# SIGPIPE a write would have met. coreutils' tail -f ends by SIGPIPE as soon
# as the pipe has no reader: at once while it follows a file through inotify
# (an empty file of play.sh's, which nothing writes), else at its next look
# (five a second). It ends by itself once play.sh has ended.
if [[ -p /dev/stdout ]]; then
  new_file watched "$scratch.watched"
  sh -c 'tail -f -s 0.2 --pid="$1" "$2" 2>/dev/null; [ $? -ne 141 ] || kill -s PIPE "$1" 2>/dev/null' sh "$$" \
    "$watched" </dev/null {frames_lock}>&- {build_lock}>&- &
fi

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
      say "play.sh: unknown option $1"
      usage
      exit 2
      ;;
    *)
      if [[ -n $frames ]]; then
        say "play.sh: one DIR only ($frames, then $1)"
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
  # xdpyinfo's messages go to play.sh's file, and play.sh looks at it ten
  # times a second (a signal ends play.sh at once) while it waits as velk
  # does: a line at 3 s, and no answer after 20 s is none.
  local said='' probe_pid start waited=0 told=0 status=0
  env --default-signal=INT,QUIT xdpyinfo >/dev/null 2>"$scratch" {frames_lock}>&- {build_lock}>&- &
  probe_pid=$!
  start=${EPOCHREALTIME/[.,]/}
  while running "$probe_pid"; do
    waited=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
    if ((waited >= 20000)); then
      kill -s TERM "$probe_pid" 2>/dev/null || true
      break
    fi
    if ((waited >= 3000 && !told)); then
      stage "the X display $DISPLAY took the connection but has not answered in 3 s (a busy server, or a program" \
        "holding it); play.sh waits for it as velk does, up to 20 s"
      told=1
    fi
    bare sleep 0.1
  done
  wait "$probe_pid" || status=$?
  ((waited < 20000)) || status=124
  if ((status != 0)); then
    # A server that runs but turns velk away says why (X's "Authorization
    # required, ..."); xdpyinfo's own "unable to open display" line is not it.
    local line first=
    if ((status != 124)); then
      IFS= read -r -d '' said <"$scratch" || true
      while IFS= read -r line; do
        [[ $line =~ ^\ *$ || $line == *"unable to open display"* ]] && continue
        first=$line
        break
      done <<<"$said"
    fi
    said=$first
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
      say "play.sh: $frames is not a folder; name a new or an empty folder for the frames"
      exit 1
    fi
    if [[ ! -f $frames/$marker ]]; then
      if ! capture --with-errors listing find "$frames" -mindepth 1 -maxdepth 1 -print -quit; then
        say "play.sh: $frames cannot be read ($listing); name a new or an empty folder for the frames"
        exit 1
      fi
      # An earlier play.sh wrote no marker: its default folder, holding only
      # what it wrote (frames, the log and the sound), is taken as its own.
      if [[ -n $listing && $frames == "$build/demo-frames" ]]; then
        local others=
        capture others find "$frames" -mindepth 1 -maxdepth 1 ! -name 'frame_*.png' ! -name velk.log \
          ! -name demo.wav ! -name alsoft.conf -print -quit || others=$frames
        [[ -n $others ]] || listing=
      fi
      if [[ -n $listing ]]; then
        say "play.sh: $frames is not empty and was not made by play.sh (it has no $marker file)," \
          "so it is left as it is. Name a new or an empty folder for the frames, or remove this one."
        exit 1
      fi
    fi
  fi
  take_frames_dir
}
# Makes the folder $2 and opens the file $3 in it to hold a lock on, its
# descriptor in the variable named $1 (in place of the /dev/null it held).
# Where either cannot be done, play.sh ends saying so, the folder named as
# "$4$2" and the line ended with $5.
open_lock_file() {
  local why='' fd
  if ! capture --with-errors why mkdir -p -- "$2"; then
    say "play.sh: $4$2 cannot be made (${why#mkdir: })$5"
    exit 1
  fi
  if ! { exec {fd}>>"$3"; } 2>/dev/null; then
    say "play.sh: $4$2 cannot be written into$5"
    exit 1
  fi
  drop_lock "$1"
  printf -v "$1" %s "$fd"
}
# Lets go of the lock in the variable named $1: its descriptor is closed and
# /dev/null takes its place.
drop_lock() {
  local -n drop_lock_fd=$1
  exec {drop_lock_fd}>&- {drop_lock_fd}</dev/null
}
# Whether the play.sh of pid $1 runs and holds the file $2 open, as the
# holder of its lock does: a pid taken again by another program does not.
# Another user's process, whose descriptors cannot be read, is taken as
# holding it.
holder_runs() {
  local fd
  [[ $1 =~ ^[0-9]+$ ]] && running "$1" || return 1
  [[ -r /proc/$1/fd ]] || return 0
  for fd in /proc/"$1"/fd/*; do
    [[ $fd -ef $2 ]] && return 0
  done
  return 1
}
# The pid a lock file names as its holder (the build folder's holds the pid,
# the folder for the frames a line "last used by play.sh (pid N)"), or
# nothing: lock_holder NAME FILE.
# shellcheck disable=SC2034  # NAME is the caller's variable
lock_holder() {
  local -n lock_holder_into=$1
  local line
  lock_holder_into=
  { while IFS= read -r line; do
    if [[ $line =~ ^([0-9]+)$ || $line =~ ^last\ used\ by\ play\.sh\ \(pid\ ([0-9]+)\)$ ]]; then
      lock_holder_into=${BASH_REMATCH[1]}
      break
    fi
  done; } 2>/dev/null <"$2" || true
}
# Takes the lock on the file $3 in the folder $2 (opened as open_lock_file
# opens it, with its $4 and $5) into the variable named $1 (frames_lock or
# build_lock), without waiting. A lock whose holder is gone (the play.sh it
# names has ended, and a process it left holds it: a child of a play.sh of old
# that outlived it) is taken over with one line: the file is made anew, and the old one's
# lock no longer counts. The holder is judged gone only when the file names
# the same dead holder half a second apart, since a play.sh that has just
# taken the lock writes its pid an instant later. Returns 1, with the
# holder's pid (or nothing) in lock_holder_pid, when a play.sh that runs
# holds it.
lock_holder_pid=
take_lock() {
  local -n take_lock_fd=$1
  local tries holder again taken
  for ((tries = 0; tries < 4; tries++)); do
    open_lock_file "$1" "$2" "$3" "$4" "$5"
    if [[ $1 == frames_lock ]]; then
      flock -n "$take_lock_fd" {build_lock}>&- && taken=1 || taken=0
    else
      flock -n "$take_lock_fd" {frames_lock}>&- && taken=1 || taken=0
    fi
    # A file made anew by another play.sh that took over meanwhile: asked again.
    if ((taken)) && [[ $3 -ef /proc/$$/fd/$take_lock_fd ]]; then
      return 0
    fi
    lock_holder holder "$3"
    if ((!taken)) && ! holder_runs "$holder" "$3"; then
      bare sleep 0.5
      lock_holder again "$3"
      if [[ $again == "$holder" && $3 -ef /proc/$$/fd/$take_lock_fd ]] && ! holder_runs "$holder" "$3"; then
        stage "the lock on $4$2 is held by a process left by a play.sh that has ended${holder:+ (pid $holder)}:" \
          "play.sh takes it over"
        bare rm -f -- "$3" || true
      fi
    fi
    drop_lock "$1"
    ((taken)) || ! holder_runs "$holder" "$3" || break
  done
  lock_holder_pid=$holder
  return 1
}
# One play.sh at a time installs and builds in a build folder (two ninja in
# one folder spoil each other's records): a second one waits, saying so, until
# the first has built, and then finds nothing left to build.
build_lock_file=$build/.velk-play-build
build_locked=0
take_build_lock() {
  ((build_locked)) && return 0
  if ! take_lock build_lock "$build" "$build_lock_file" "the build folder " ""; then
    stage "another play.sh${lock_holder_pid:+ (pid $lock_holder_pid)} is installing or building in $build:" \
      "waiting until it is done"
    open_lock_file build_lock "$build" "$build_lock_file" "the build folder " ""
    env --default-signal=INT,QUIT flock "$build_lock" {frames_lock}>&- &
    wait "$!" || { say "play.sh: cannot lock $build_lock_file"; exit 1; }
  fi
  printf '%s\n' "$$" >"$build_lock_file"
  build_locked=1
}
# The folder is made now, so that a DIR that cannot be (a file in its path, a
# folder without the right to write) is refused before anything is installed
# or built, and it is marked and held for this run: a second play.sh on it is
# refused, rather than deleting this one's frames and log under it. The hold
# is a lock on the marker, which ends with play.sh however it ends. A second
# play.sh while the first still installs or builds in the same build folder
# (the default folder for the frames is in it) waits for that first, as it
# would for the build, and is then told that the first plays there.
take_frames_dir() {
  local why="; name a new or an empty folder for the frames"
  if ! take_lock frames_lock "$frames" "$frames/$marker" "" "$why"; then
    local holder=$lock_holder_pid taken=0
    if [[ -n $holder && -d $build ]] && ((!build_locked)); then
      if take_lock build_lock "$build" "$build_lock_file" "the build folder " ""; then
        build_locked=1  # nobody builds there: play.sh is refused below, its lock ends with it
      elif [[ $lock_holder_pid == "$holder" ]]; then
        take_build_lock
        take_lock frames_lock "$frames" "$frames/$marker" "" "$why" && taken=1 || holder=$lock_holder_pid
      fi
    fi
    if ((!taken)); then
      say "play.sh: another play.sh${holder:+ (pid $holder)} is playing into $frames; wait for it to end, or name" \
        "another folder for the frames (scripts/play.sh DIR)"
      exit 1
    fi
  fi
  local made="made by velk's scripts/play.sh, which replaces its frame_*.png, velk.log, demo.wav and alsoft.conf"
  printf '%s\n' "$made on every run" "last used by play.sh (pid $$)" >"$frames/$marker"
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
    [[ -e $needed ]] || { say "play.sh: VELK_PLAY_PREBUILT=1 but $needed is not built"; exit 1; }
  done
else
  # The package check and the configure are done once: a later run skips the
  # check while install-deps.sh and the installed packages are as they were
  # (dpkg's status file changes with every install and removal), and the
  # configure while the build folder is configured (ninja runs cmake again by
  # itself when a CMakeLists.txt changes).
  # A child that ended with its output closed (SIGPIPE) leaves play.sh none
  # either; else its status ends play.sh.
  ran() {
    local status=$?
    ((status != 128 + 13)) || output_lost
    ((status == 0)) || exit "$status"
  }
  take_build_lock
  deps_stamp=$build/.velk-play-deps
  # shellcheck disable=SC2034  # NAME is the caller's variable
  deps_key() {  # deps_key NAME
    local -n deps_key_into=$1
    local sum dpkg_status
    capture sum sha256sum "$root/scripts/install-deps.sh"
    capture --with-errors dpkg_status stat -c '%Y %s' /var/lib/dpkg/status || dpkg_status=
    deps_key_into="${sum%% *} $dpkg_status"
  }
  if [[ -n ${VELK_PLAY_DEPS_COMMAND:-} ]]; then
    stage "checking the packages velk needs ($VELK_PLAY_DEPS_COMMAND)"
    run "$VELK_PLAY_DEPS_COMMAND" || ran
    deps_stamp=
  else
    key=
    deps_key key
    stamp=
    [[ -f $deps_stamp ]] && { IFS= read -r stamp <"$deps_stamp" || true; }
    if [[ -n $stamp && $stamp == "$key" ]]; then
      stage "the packages velk needs are as the last run found them (scripts/install-deps.sh not run)"
    else
      stage "checking the packages velk needs (scripts/install-deps.sh)"
      run "$root/scripts/install-deps.sh" || ran
      deps_key key  # an install changed dpkg's status file
    fi
  fi
  first_build=0
  if [[ -z ${VELK_PLAY_BUILD_COMMAND:-} && (! -f $build/CMakeCache.txt || ! -f $build/build.ninja) ]]; then
    first_build=1
    stage "configuring the build in $build (cmake)"
    # (Only cmake's output goes to /dev/null: a trap's line must be seen.)
    env --default-signal=INT,QUIT cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null \
      {frames_lock}>&- {build_lock}>&- &
    wait "$!" || ran
  fi
  [[ -z $deps_stamp ]] || echo "$key" >"$deps_stamp"
  # Whether there is anything to build: ninja's dry run, given its manifest by
  # its full path so that it leaves out cmake's check of its globbed folders
  # (a step a dry run always takes for work). Should that check find a new
  # file after all, the building is said when its first step is done.
  building=0
  if ((first_build)); then
    stage "building velk and the demo in $build (the first build takes a while)"
    building=1
  elif [[ -z ${VELK_PLAY_BUILD_COMMAND:-} ]]; then
    dry_run=
    capture --with-errors dry_run ninja -C "$build" -f "$build/build.ninja" -n velk velk_demo || true
    if [[ $dry_run != *"ninja: no work to do."* ]]; then
      stage "building velk and the demo in $build"
      building=1
    fi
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
          out '\rplay.sh: building: %d of %d steps done' "$steps" "$total"
          shown=1
        else
          tenth=$((steps * 10 / total))
          if ((tenth != last)); then
            stage "building: $steps of $total steps done"
            last=$tenth
          fi
        fi
      elif [[ $line != "ninja: no work to do." ]]; then
        ((shown)) && out '\n'
        shown=0
        out '%s\n' "$line"
      fi
    done
    ((shown)) && out '\n'
    ((building)) || stage "velk and the demo in $build are up to date: nothing to build"
    return 0
  }
  # shellcheck disable=SC2059  # out FORMAT ARGUMENTS...
  out() { printf "$@" 2>/dev/null || output_lost; }
  if [[ -n ${VELK_PLAY_BUILD_COMMAND:-} ]]; then
    build_command=("$VELK_PLAY_BUILD_COMMAND")
  else
    capture cores nproc
    build_command=(cmake --build "$build" -j "$cores" --target velk velk_demo)
  fi
  # The build's output is read by a child of play.sh (progress, in the
  # background) while play.sh waits for it, a wait that a signal (or the lost
  # output) cuts short at once. play.sh never reads it itself: bash reads a
  # pipe a byte at a time and runs a trap only once a read(2) is interrupted
  # or the builtin returns, so a signal landing just before the read(2) that
  # finds the pipe empty would wait there for the build's next line, for good
  # while a child of the build that ignores SIGINT (a compiler server) holds
  # the pipe open and silent.
  exec {build_output}< <(NINJA_STATUS='[%f/%t] ' exec env --default-signal=INT,QUIT "${build_command[@]}" 2>&1 \
    {frames_lock}>&- {build_lock}>&-)
  build_pid=$!
  progress <&"$build_output" {build_output}<&- {frames_lock}>&- {build_lock}>&- &
  reader_pid=$!
  exec {build_output}<&-
  build_status=0
  wait "$build_pid" || build_status=$?
  # The build's last lines are in the pipe then, and the reader ends once it
  # has read them, unless a child of the build that lives on holds the pipe:
  # it is given 3 s, then ended.
  for ((tries = 30; tries > 0; tries--)); do
    running "$reader_pid" || break
    bare sleep 0.1
  done
  kill -s TERM "$reader_pid" 2>/dev/null || true
  reader_status=0
  wait "$reader_pid" || reader_status=$?
  ((reader_status != 128 + 13)) || output_lost
  if ((build_status != 0)); then
    say "play.sh: the build failed (its messages are above)"
    exit 1
  fi
fi
# The build is done (a second play.sh may have waited for it while this one's
# folder for the frames was in use).
drop_lock build_lock
build_locked=0

# xdpyinfo came with the packages: the display is asked now.
if ((display && !display_probed)); then
  probe_display
  ((display)) || check_frames_dir
fi

if ((display)); then
  stage "playing the demo in a window (Escape or the window's close button ends it)"
  # velk takes play.sh's place, so cleanup will not run: the temporary file
  # goes first, and the watch on the output (velk meets a closed output
  # itself). No lock is held by then.
  end_children
  rm -f "$scratch" "$watched"
  scratch=''
  watched=''
  exec "$velk" --project-dir "$game" {frames_lock}>&- {build_lock}>&-
fi

# The folder, made and marked by take_frames_dir, is cleared of what an
# earlier run wrote into it (and of nothing else).
bare find "$frames" -maxdepth 1 -type f -name 'frame_[0-9]*.png' -delete
bare rm -f "$frames/velk.log" "$frames/demo.wav" "$frames/alsoft.conf"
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

new_file display_file "$scratch.display"
# How velk's wait status reads: an exit status, or the signal that ended it:
# ended NAME STATUS.
# shellcheck disable=SC2034  # NAME is the caller's variable
ended() {
  local -n ended_how=$1
  if (($2 > 128 && $2 < 128 + 65)); then
    local name
    kill -l "$2" >"$scratch"  # a builtin: nothing is forked
    IFS= read -r name <"$scratch" || true
    ended_how="was ended by SIG$name"
  else
    ended_how="exited with status $2"
  fi
}
wait_until() {  # wait_until SECONDS COMMAND...: polls, never sleeps blindly for long
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    if [[ -n $velk_pid ]] && ! kill -0 "$velk_pid" 2>/dev/null; then
      say "play.sh: velk ended while play.sh waited for: $*; see $log"
      return 1
    fi
    ((SECONDS < end)) || { say "play.sh: timed out waiting for: $*; see $log"; return 1; }
    bare sleep 0.1
  done
}
logged() {  # logged TEXT [TIMES]
  local times
  capture times grep -c -- "$1" "$log" || true
  ((${times:-0} >= ${2:-1}))
}
# Counted by a glob in this shell, ten times a second: frame_count NAME.
# shellcheck disable=SC2034  # NAME is the caller's variable
frame_count() {
  local -n frame_count_into=$1
  local found=("$frames"/frame_*.png)
  [[ -e ${found[0]} ]] || found=()
  frame_count_into=${#found[@]}
}
has_frames() {
  local found=("$frames"/frame_*.png)
  [[ -e ${found[0]} ]] || found=()
  ((${#found[@]} >= $1))
}
wait_frames() {  # wait_frames N: until N more frames were dumped
  local count
  frame_count count
  wait_until 120 has_frames $((count + $1))
}
# Xvfb picks a free display number itself and writes it once it is ready. It
# runs in a session of its own, so that Ctrl-C on the terminal reaches velk
# (and play.sh, which then ends it) and not Xvfb under velk's window.
# Nor does it hold the folder's lock, which is play.sh's alone (an Xvfb left by
# a play.sh that was killed would keep the folder from every later run).
setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 \
  {frames_lock}>&- {build_lock}>&- &
wait_until 30 test -s "$display_file"
IFS= read -r display_number <"$display_file" || true
export DISPLAY=:$display_number
stage "playing the demo headless on Xvfb ($DISPLAY); every 10th frame goes to $frames, the sound is $sound"
# The x11 driver only: velk must not fall back to a driver without windows.
# A background job of a script starts with SIGINT and SIGQUIT ignored: velk
# gets them back at their default, so Ctrl-C ends it as it would in a shell.
dump_frames=10
for ((frame = 20; frame <= 6000; frame += 10)); do dump_frames+=,$frame; done
SDL_VIDEODRIVER=x11 VELK_DUMP_DIR=$frames VELK_DUMP_FRAMES=$dump_frames env --default-signal=INT,QUIT \
  "$velk" --project-dir "$game" >"$log" 2>&1 {frames_lock}>&- {build_lock}>&- &
velk_pid=$!
# (Only the search's output goes to /dev/null: a trap's line must be seen.)
window_shown() { xdotool search --name "velk demo" >/dev/null {frames_lock}>&- {build_lock}>&-; }
wait_until 120 window_shown
capture window xdotool search --name "velk demo"
window=${window%%$'\n'*}
wait_until 120 has_frames 1
stage "the title fades in from black over the music; the stars move"
wait_frames 12
# The Start button's place: the middle of the window, four fifths down.
wx=0 wy=0 geometry=
capture geometry xdotool getwindowgeometry --shell "$window"
[[ $geometry =~ WIDTH=([0-9]+) ]] && wx=$((BASH_REMATCH[1] / 2))
[[ $geometry =~ HEIGHT=([0-9]+) ]] && wy=$((BASH_REMATCH[1] * 8 / 10))
bare xdotool mousemove --window "$window" 20 20
bare xdotool click 1                             # beside the button: the window takes the pointer
wait_frames 2
stage "the pointer on the Start button: it lights up and the cursor becomes the arrow of cursor1.ani"
bare xdotool mousemove --window "$window" "$wx" "$wy"
wait_frames 4
stage "a click on Start: the click sounds and a rule wipe leads to the choice"
bare xdotool click 1
wait_until 120 logged "demo: scene: Int(2)"
wait_frames 8
stage "Right: the right box, \"Watch the movie\" (the music rests)"
bare xdotool key --window "$window" Right
wait_until 120 logged "demo: movie: Int(1)"
wait_until 120 logged "demo: movie: Int(0)"
stage "the movie is over: the message window types a line with ruby"
wait_until 120 logged "demo: typed"
wait_frames 2
if [[ $screenshot == 1 ]]; then
  shown=("$frames"/frame_*.png)
  bare mkdir -p "$root/docs"
  bare cp "${shown[-1]}" "$root/docs/demo.png"
fi
stage "a click: the line is read"
bare xdotool click 1
wait_until 120 logged "demo: read"
stage "Space: back to the title"
bare xdotool key --window "$window" space
wait_until 120 logged "demo: scene: Int(1)" 2
wait_frames 8
stage "Escape: the music fades out and the game ends"
bare xdotool key --window "$window" Escape
status=0
wait "$velk_pid" || status=$?
velk_pid=
ended how "$status"
frame_count count
stage "velk $how; $count frames in $frames (log: $log)"
if [[ -n "$wav" ]]; then
  if [[ -s "$wav" ]]; then
    stage "the sound: $wav (sox plays it: play $wav)"
  else
    stage "no sound was recorded (see $log)"
  fi
fi
exit "$status"
