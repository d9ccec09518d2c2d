#!/usr/bin/env bash
# Checks the layout of the C and C++ sources the project owns against the repository's
# .clang-format: clang-format-14 --dry-run -Werror over every tracked .h, .hpp, .c, .cc, .cpp and
# .inc file, less those that a pattern of scripts/format.exclude names (generated and vendored
# code). Lists the files that differ and exits non-zero when there is one.
#   scripts/check_format.sh          check
#   scripts/check_format.sh --fix    rewrite the files that differ (clang-format-14 -i)
# CLANG_FORMAT names another clang-format program; JOBS (default: the processor count) programs
# run at a time.
set -uo pipefail
cd "$(dirname "$0")/.."
CF=${CLANG_FORMAT:-clang-format-14}
JOBS=${JOBS:-$(nproc)}
fix=0
[ "${1:-}" = --fix ] && fix=1
command -v "$CF" >/dev/null || { echo "no $CF (scripts/deps.sh installs it)"; exit 1; }

mapfile -t patterns < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' scripts/format.exclude | grep -v '^$')
files=()
while IFS= read -r -d '' f; do
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ $f == $p ]] && continue 2
  done
  files+=("$f")
done < <(git ls-files -z -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.inc')

if [ $fix -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$JOBS" -n 32 "$CF" -i
  exit $?
fi
out=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$JOBS" -n 32 "$CF" --dry-run -Werror 2>&1)
rc=$?
bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*/\1/p' |
  sort -u)
if [ $rc -ne 0 ] || [ -n "$bad" ]; then
  if [ -n "$bad" ]; then
    printf '%s\n' "$bad" | sed 's/^/not formatted: /'
    echo "$(printf '%s\n' "$bad" | grep -c .) of ${#files[@]} files differ from .clang-format;" \
      "scripts/check_format.sh --fix (or $CF -i FILE) rewrites them"
  else
    printf '%s\n' "$out" | tail -n 20
  fi
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
