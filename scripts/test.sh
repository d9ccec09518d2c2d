#!/usr/bin/env bash
# Installs what is missing, then runs three builds:
#   1. clang with AddressSanitizer + UndefinedBehaviorSanitizer: every test, and in the same tree
#      the libFuzzer targets, each run for FUZZ_SECONDS;
#   2. g++ Release: only the end-to-end test program and the binaries it starts, then that test;
#   3. g++ ThreadSanitizer: the tests labelled "concurrency".
# Each stage prints one line with its wall time ("== sanitizer build: 612 s"), the last line the
# total. Exits non-zero on any failure; a failed stage still prints its clock line.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-10}

status=0
run_start=$SECONDS
stage_start=$SECONDS
stage() { stage_start=$SECONDS; echo "== $1"; }
clock() { echo "== $1: $((SECONDS - stage_start)) s"; }

stage "packages"
bash scripts/deps.sh
clock "packages"

CLANGXX=$(command -v clang++-14 || command -v clang++)
CLANGC=$(command -v clang-14 || command -v clang)

stage "sanitizer build (clang, ASan + UBSan, tests and fuzz targets)"
if cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_C_COMPILER="$CLANGC" >/dev/null &&
  ninja -C build/asan -j "$JOBS"; then
  asan_built=1
else
  asan_built=0
  status=1
fi
clock "sanitizer build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/scripts/ubsan.supp}

if [ $asan_built -eq 1 ]; then
  stage "sanitizer tests"
  (cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 300) || status=1
  clock "sanitizer tests"

  stage "fuzz targets (${FUZZ_SECONDS}s each)"
  mapfile -t fuzz_targets < <(grep -v '^$' build/asan/fuzz_targets.txt || true)
  for t in "${fuzz_targets[@]}"; do
    bin=$(find build/asan -type f -name "$t" -perm -u+x | head -n 1)
    corpus=build/asan/corpus/$t
    mkdir -p "$corpus"
    seeds=()
    while IFS= read -r line; do
      [ "${line%%=*}" = "$t" ] && seeds+=("${line#*=}")
    done < <(grep -v '^$' build/asan/fuzz_seeds.txt || true)
    echo "-- $t"
    if ! "$bin" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
        "$corpus" "${seeds[@]}" >build/asan/$t.log 2>&1; then
      tail -n 40 build/asan/$t.log
      status=1
    fi
  done
  clock "fuzz targets"
fi

stage "release build (end-to-end test and what it starts)"
# The optimised program differs from the sanitizer build in how it loads the engine (no
# sanitizer runtime in between), so the end-to-end tests also run against it. Only the test
# program and the binaries it starts are built.
release_targets=(vemor_e2e_test vemor wrapper vemor_fixtures flume_agent ombrel tessik)
echo "targets: ${release_targets[*]}"
if cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  ninja -C build/release -j "$JOBS" "${release_targets[@]}"; then
  clock "release build"
  stage "release end-to-end tests"
  build/release/tests/vemor_e2e_test || status=1
  clock "release end-to-end tests"
else
  status=1
  clock "release build"
fi

stage "concurrency build (ThreadSanitizer)"
tsan_built=0
if cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEMOR_TSAN=ON >/dev/null; then
  mapfile -t tsan_targets < <(grep -v '^$' build/tsan/concurrency_targets.txt || true)
  if [ ${#tsan_targets[@]} -gt 0 ] && ninja -C build/tsan -j "$JOBS" "${tsan_targets[@]}"; then
    tsan_built=1
  else
    status=1
  fi
else
  status=1
fi
clock "concurrency build"
if [ $tsan_built -eq 1 ]; then
  stage "concurrency tests (ThreadSanitizer)"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"
  (cd build/tsan && ctest --output-on-failure -j "$JOBS" -L concurrency --timeout 300) || status=1
  clock "concurrency tests"
fi

echo "== total: $((SECONDS - run_start)) s"
if [ $status -eq 0 ]; then echo "== all checks passed"; else echo "== FAILED"; fi
exit $status
