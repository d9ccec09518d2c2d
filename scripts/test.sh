#!/usr/bin/env bash
# Installs what is missing, lists the names of production code that nothing uses and the data
# members written and never read (scripts/unused_names.pl, after its own tests), checks the layout of the sources
# (scripts/check_format.sh), then runs three builds:
#   1. clang with AddressSanitizer + UndefinedBehaviorSanitizer: every test, then each test
#      program that needs no CTest fixture whole (cases shuffled, all of them run twice in the one
#      process), and in the same tree the libFuzzer targets, each run for FUZZ_SECONDS;
#   2. g++ Release: only the end-to-end test program and the binaries it starts, then that test;
#   3. g++ ThreadSanitizer: the tests labelled "concurrency".
# Builds 2 and 3 compile at the lowest priority while the sanitizer tests and fuzz targets run,
# so they take only the CPU time the tests leave. Each stage prints one line with its wall time
# ("== sanitizer build: 612 s"), the last line the total. Exits non-zero on any failure; a failed
# stage still prints its clock line.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
# Compiler cache entries keyed by paths relative to the clone, so that every clone and worktree
# on a machine shares them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
FUZZ_SECONDS=${FUZZ_SECONDS:-10}

status=0
run_start=$SECONDS
stage() { echo "== $1"; }
clock() { echo "== $1: $((SECONDS - $2)) s"; }

t0=$SECONDS
stage "packages"
bash scripts/deps.sh || { clock "packages" "$t0"; echo "== FAILED"; exit 1; }
clock "packages" "$t0"

# Names that production code declares and nothing uses, and data members written and never read
# (a few seconds; no build needed). The check's own tests first: small trees where it must find
# the uncalled names and the unread members.
t0=$SECONDS
stage "unused names"
bash scripts/unused_names_test.sh || status=1
bash scripts/unread_members_test.sh || status=1
perl scripts/unused_names.pl || status=1
clock "unused names" "$t0"

# The layout of the C and C++ sources against .clang-format (a few seconds).
t0=$SECONDS
stage "formatting"
JOBS=$JOBS bash scripts/check_format.sh || status=1
clock "formatting" "$t0"

CLANGXX=$(command -v clang++-14 || command -v clang++)
CLANGC=$(command -v clang-14 || command -v clang)

t0=$SECONDS
stage "sanitizer build (clang, ASan + UBSan, tests and fuzz targets)"
if cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_C_COMPILER="$CLANGC" >/dev/null &&
  ninja -C build/asan -j "$JOBS"; then
  asan_built=1
else
  asan_built=0
  status=1
fi
clock "sanitizer build" "$t0"

# The Release and ThreadSanitizer builds, in the background at the lowest priority. The Release
# stage builds only the end-to-end test and what it starts: the optimised program differs from
# the sanitizer build in how it loads the engine (no sanitizer runtime in between), and the
# allocator's thread-cache bound, which only the optimised program links (tcmalloc).
release_targets=(vemor_e2e_test vemor_utils_test vemor wrapper vemor_fixtures flume_agent ombrel
  tessik)
mkdir -p build
rm -f build/release-build.rc build/tsan-build.rc
(
  t0=$SECONDS
  echo "targets: ${release_targets[*]}"
  rc=0
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    nice -n 19 ninja -C build/release -j "$JOBS" "${release_targets[@]}" || rc=1
  clock "release build (end-to-end test and what it starts)" "$t0"
  echo $rc >build/release-build.rc
) >build/release-build.log 2>&1 &
release_pid=$!
(
  t0=$SECONDS
  rc=0
  if cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEMOR_TSAN=ON >/dev/null; then
    mapfile -t tsan_targets < <(grep -v '^$' build/tsan/concurrency_targets.txt || true)
    echo "targets: ${#tsan_targets[@]} test programs"
    if [ ${#tsan_targets[@]} -gt 0 ]; then
      nice -n 19 ninja -C build/tsan -j "$JOBS" "${tsan_targets[@]}" || rc=1
    fi
  else
    rc=1
  fi
  clock "concurrency build (ThreadSanitizer)" "$t0"
  echo $rc >build/tsan-build.rc
) >build/tsan-build.log 2>&1 &
tsan_pid=$!

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/scripts/ubsan.supp}

if [ $asan_built -eq 1 ]; then
  t0=$SECONDS
  stage "sanitizer tests"
  (cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 300) || status=1
  clock "sanitizer tests" "$t0"

  # CTest runs one case per process; each program that needs no CTest fixture or lock also runs
  # whole, its cases shuffled and run twice, so that a case left depending on an earlier one, or
  # leaving the process changed for the next one, shows.
  t0=$SECONDS
  stage "whole test programs (cases shuffled, run twice)"
  JOBS=$JOBS scripts/whole_programs.sh build/asan || status=1
  clock "whole test programs" "$t0"

  # Each target runs for FUZZ_SECONDS of wall time; JOBS of them at once.
  t0=$SECONDS
  stage "fuzz targets (${FUZZ_SECONDS}s each, $JOBS at a time)"
  run_fuzz() {
    local t=$1 bin corpus line
    bin=$(find build/asan -type f -name "$t" -perm -u+x | head -n 1)
    corpus=build/asan/corpus/$t
    mkdir -p "$corpus"
    local seeds=()
    while IFS= read -r line; do
      [ "${line%%=*}" = "$t" ] && seeds+=("${line#*=}")
    done < <(grep -v '^$' build/asan/fuzz_seeds.txt || true)
    if [ -z "$bin" ]; then
      echo "-- $t: no binary"
      return 1
    fi
    if "$bin" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
        "$corpus" "${seeds[@]}" >build/asan/$t.log 2>&1; then
      echo "-- $t: ok"
    else
      echo "-- $t: FAILED"
      tail -n 40 build/asan/$t.log
      return 1
    fi
  }
  mapfile -t fuzz_targets < <(grep -v '^$' build/asan/fuzz_targets.txt || true)
  fuzz_pids=()
  for t in "${fuzz_targets[@]}"; do
    while [ "$(jobs -rp | grep -vcxE "$release_pid|$tsan_pid")" -ge "$JOBS" ]; do
      wait -n || true
    done
    run_fuzz "$t" &
    fuzz_pids+=($!)
  done
  for p in "${fuzz_pids[@]}"; do
    wait "$p" || status=1
  done
  clock "fuzz targets" "$t0"
fi

t0=$SECONDS
wait "$release_pid" 2>/dev/null
release_rc=$(cat build/release-build.rc 2>/dev/null || echo 1)
cat build/release-build.log
[ $release_rc -eq 0 ] || status=1
if [ $release_rc -eq 0 ]; then
  stage "release end-to-end tests"
  build/release/tests/vemor_e2e_test || status=1
  build/release/vemor/utils/vemor_utils_test --gtest_filter='ThreadCachesTest.*' || status=1
  clock "release end-to-end tests" "$t0"
fi

t0=$SECONDS
wait "$tsan_pid" 2>/dev/null
tsan_rc=$(cat build/tsan-build.rc 2>/dev/null || echo 1)
cat build/tsan-build.log
[ $tsan_rc -eq 0 ] || status=1
if [ $tsan_rc -eq 0 ]; then
  stage "concurrency tests (ThreadSanitizer)"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"
  (cd build/tsan && ctest --output-on-failure -j "$JOBS" -L concurrency --timeout 300) || status=1
  clock "concurrency tests" "$t0"
fi

echo "== total: $((SECONDS - run_start)) s"
if [ $status -eq 0 ]; then echo "== all checks passed"; else echo "== FAILED"; fi
exit $status
