#!/usr/bin/env bash
# Formats velk's C++ sources with .clang-format, or checks them.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  list files that differ and fail
# Generated code tables (marked "do not edit") keep their generator's layout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# One grep over every file finds the few that may be generated (a process per file costs
# more than the formatting itself).
mapfile -t listed < <(git ls-files -co --exclude-standard '*.cpp' '*.hpp' '*.h' '*.cc')
present=()
for f in "${listed[@]}"; do
  [[ -f "$f" ]] && present+=("$f")
done
declare -A generated=()
if ((${#present[@]})); then
  while read -r f; do
    head -c 4096 "$f" | grep -qi "do not edit" && generated[$f]=1
  done < <(printf '%s\0' "${present[@]}" | xargs -0 grep -li "do not edit" || true)
fi
files=()
for f in "${present[@]}"; do
  [[ -v generated[$f] ]] || files+=("$f")
done

# One clang-format per core at a time, each given a batch of files: a process per file
# spends most of its time starting up; four batches per core even out the long files.
per_call=$((${#files[@]} / ($(nproc) * 4) + 1))

if [[ "${1:-}" == "--check" ]]; then
  status=0
  report=$(printf '%s\0' "${files[@]}" |
    xargs -0 -r -P "$(nproc)" -n "$per_call" clang-format --style=file --dry-run --Werror 2>&1) || status=$?
  if ((status)); then
    mapfile -t bad < <(grep -- '-Wclang-format-violations' <<<"$report" | cut -d: -f1 | sort -u)
    if ((${#bad[@]} == 0)); then
      echo "$report" >&2
      echo "format check failed: clang-format did not run" >&2
      exit 1
    fi
    printf 'not formatted: %s\n' "${bad[@]}" >&2
    echo "format check failed: run scripts/format.sh" >&2
    exit 1
  fi
  echo "format check: ${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n "$per_call" clang-format --style=file -i
fi
