# What the two tests of scripts/unused_names.pl share (sourced, not run): a temporary git
# repository as the working folder, and the checks of a run's report. Each check sets fail=1
# and prints what it got when it does not hold.
script=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/unused_names.pl
fail=0

# Makes a temporary git repository named after $1 and enters it; it goes when the test exits.
enter_tree() {
  dir=$(mktemp -d "${TMPDIR:-/tmp}/$1_XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  cd "$dir" || exit 1
  git init -q .
}

# The check with allow-list $1 fails and reports exactly the names $3 (sorted, space-separated)
# in its lines "$2: Name ...".
expect_reported() {
  local out rc got
  out=$(perl "$script" "$1")
  rc=$?
  got=$(printf '%s\n' "$out" | sed -n "s/^$2: \\([A-Za-z_0-9]*\\) .*/\\1/p" | sort | xargs)
  if [ "$rc" -ne 1 ]; then
    echo "FAILED: exit status $rc, expected 1"
    fail=1
  fi
  if [ "$got" != "$3" ]; then
    echo "FAILED: reported \"$got\" as $2, expected \"$3\":"
    printf '%s\n' "$out"
    fail=1
  fi
  report=$out
}

# The check with allow-list $1 passes.
expect_passes() {
  report=$(perl "$script" "$1") && return 0
  echo "FAILED: the check fails with every reported name allowed:"
  printf '%s\n' "$report"
  fail=1
}

# The entry $2, added to allow-list $1 without a reason, is refused.
expect_refused() {
  local out
  printf '%s\n' "$2" >>"$1"
  out=$(perl "$script" "$1")
  if [ $? -eq 0 ] || ! printf '%s\n' "$out" | grep -q "without a reason.*$2"; then
    echo "FAILED: an allow-list entry without a reason was taken:"
    printf '%s\n' "$out"
    fail=1
  fi
}
