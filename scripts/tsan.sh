#!/usr/bin/env bash
# Builds velk with ThreadSanitizer into build/tsan and runs the test programs that
# start threads: the VM worker ("velk-vm") with the world and the scene syscalls, the
# loose-file lookup under concurrent readers, the audio engine's mixing and streams, the
# movie player's frame channel and its decode threads stopped and replaced mid-play, and
# the process tests that drive the real program (its frame loop, worker, audio, GL
# driver and movies) under Xvfb or offscreen.
# Reports from every process, the velk children included, go to build/tsan/reports/.
#   scripts/tsan.sh              build, run, summarise (status 1 when anything was reported)
#   scripts/tsan.sh --no-build   run what is built
# Not part of CI: a ThreadSanitizer build runs five to fifteen times slower.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/tsan
programs=(player_world_tests player_host_tests player_scene_syscalls_tests player_audio_tests
  player_movie_tests player_app_tests player_overlay_tests player_overlay_process_tests)
# Programs that run only some of their tests here (the others play movies in real time,
# which a ThreadSanitizer build is too slow for).
declare -A filters=(
  [player_movie_tests]="FrameChannel.*:MoviePlayTest.StoppingAndReplacingMoviesMidPlayLeavesNothingBehind"
)

if [[ "${1:-}" != "--no-build" ]]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE=thread \
    -DVELK_BENCH=OFF >/dev/null
  cmake --build "$build" -j "${VELK_JOBS:-$(nproc)}" --target velk "${programs[@]}"
fi

reports=$build/reports
rm -rf "$reports"
mkdir -p "$reports"
export ALSOFT_DRIVERS=null
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
# exitcode=0: a report does not change a program's status (the tests judge behaviour);
# the reports are counted from the logs below.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp log_path=$reports/tsan second_deadlock_stack=1 halt_on_error=0 exitcode=0"

failed=()
for program in "${programs[@]}"; do
  binary=$(find "$build" -name "$program" -type f -perm -u+x | head -n1)
  echo "== $program"
  if ! "$binary" --gtest_brief=1 ${filters[$program]:+"--gtest_filter=${filters[$program]}"} \
    >"$reports/$program.out" 2>&1; then
    failed+=("$program")
    tail -n 20 "$reports/$program.out"
  fi
done

shopt -s nullglob
logs=("$reports"/tsan.*)
warnings=0
if ((${#logs[@]})); then
  # Races and the like are warnings; a crash the sanitizer caught is an error.
  warnings=$(cat "${logs[@]}" | grep -cE '^(WARNING|==[0-9]+==ERROR): ThreadSanitizer' || true)
fi
echo "== ThreadSanitizer: $warnings report(s) in ${#logs[@]} log file(s) under $reports"
if ((warnings)); then
  # One line per distinct report: its kind and the frame it names.
  cat "${logs[@]}" | grep '^SUMMARY: ThreadSanitizer' | sort | uniq -c | sort -rn | head -n 40
fi
if ((${#failed[@]})); then echo "== failed test programs: ${failed[*]}"; fi
((warnings == 0 && ${#failed[@]} == 0))
