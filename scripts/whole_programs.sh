#!/usr/bin/env bash
# Runs each test program named in BUILD/whole_programs.txt whole, its cases in a shuffled order
# and all of them REPEAT (2) times in the one process (CTest runs one case per process, so a case
# that depends on what an earlier case left in the process, or that leaves the process changed
# for the next one or cannot run again after itself, shows only here); SHUFFLE=0 keeps the
# written order, REPEAT=1 runs the cases once. JOBS programs at a time; each one gets TIMEOUT
# seconds. Logs go to LOGS/<program>.log (default LOGS: BUILD/whole); a failed program's log
# tail, with the shuffle seed to repeat its order (--gtest_random_seed=N), is printed. Exits
# non-zero if any program failed.
#   scripts/whole_programs.sh build/asan
set -uo pipefail
BUILD=${1:?usage: whole_programs.sh BUILD_DIR}
JOBS=${JOBS:-$(nproc)}
TIMEOUT=${TIMEOUT:-300}
SHUFFLE=${SHUFFLE:-1}  # 0: the cases in their written order
REPEAT=${REPEAT:-2}    # runs of all the cases in the one process
LOGS=${LOGS:-$BUILD/whole}
list=$BUILD/whole_programs.txt
[ -f "$list" ] || { echo "no $list (configure the tree first)"; exit 1; }
mkdir -p "$LOGS"
failed=$LOGS/failed.txt
: >"$failed"

run_one() {
  local fields prog dir name log f
  IFS=$'\t' read -r -a fields <<<"$1"
  prog=${fields[0]}
  dir=${fields[1]}
  name=$(basename "$prog")
  log=$LOGS/$name.log
  local envs=() args=()
  for f in "${fields[@]:2}"; do
    case $f in
      E:*) envs+=("${f#E:}") ;;
      A:*) args+=("${f#A:}") ;;
    esac
  done
  if [ ! -x "$prog" ]; then
    echo "-- $name: not built"
    echo "$name" >>"$failed"
    return
  fi
  if (cd "$dir" && timeout -k 10 "$TIMEOUT" env GTEST_SHUFFLE="$SHUFFLE" GTEST_REPEAT="$REPEAT" \
      "${envs[@]}" "$prog" "${args[@]}") >"$log" 2>&1; then
    echo "-- $name: ok"
  else
    echo "-- $name: FAILED ($log)"
    grep -m1 "Randomizing tests' orders" "$log" || true
    grep -E '^\[  FAILED  \]' "$log" | sort -u
    tail -n 30 "$log"
    echo "$name" >>"$failed"
  fi
}

while IFS= read -r line; do
  [ -n "$line" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
    wait -n
  done
  run_one "$line" &
done <"$list"
wait
n=$(grep -c . "$list")
echo "-- $n programs run whole (cases shuffled: $SHUFFLE, runs: $REPEAT), $(grep -c . "$failed") failed"
[ ! -s "$failed" ]
