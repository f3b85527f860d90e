#!/usr/bin/env bash
# Formats velk's C++ sources with .clang-format, or checks them.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  list files that differ and fail
# Generated code tables (marked "do not edit") keep their generator's layout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.hpp' '*.h' '*.cc' |
  while read -r f; do
    [[ -f "$f" ]] || continue
    head -c 4096 "$f" | grep -qi "do not edit" && continue
    echo "$f"
  done)

if [[ "${1:-}" == "--check" ]]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --style=file "$f" | cmp -s - "$f" || bad+=("$f")
  done
  if ((${#bad[@]})); then
    printf 'not formatted: %s\n' "${bad[@]}" >&2
    echo "format check failed: run scripts/format.sh" >&2
    exit 1
  fi
  echo "format check: ${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 clang-format --style=file -i
fi
