#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer, runs every
# test, then the end-to-end tests of the Release program, the concurrency tests under
# ThreadSanitizer and each fuzz target for a few seconds.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-10}

bash scripts/deps.sh

status=0

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build/asan -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 300) || status=1

echo "== end-to-end tests against the Release program"
# The optimised program differs from the sanitizer build in how it loads the engine (no
# sanitizer runtime in between), so the end-to-end tests also run against it.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release -j "$JOBS" vemor_e2e_test
build/release/tests/vemor_e2e_test || status=1

echo "== concurrency tests (ThreadSanitizer)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEMOR_TSAN=ON >/dev/null
mapfile -t tsan_targets < <(grep -v '^$' build/tsan/concurrency_targets.txt || true)
if [ ${#tsan_targets[@]} -gt 0 ]; then
  ninja -C build/tsan -j "$JOBS" "${tsan_targets[@]}"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"
  (cd build/tsan && ctest --output-on-failure -j "$JOBS" -L concurrency --timeout 300) || status=1
fi

if command -v clang++-14 >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1; then
  CLANGXX=$(command -v clang++-14 || command -v clang++)
  CLANGC=$(command -v clang-14 || command -v clang)
  echo "== fuzz targets (${FUZZ_SECONDS}s each)"
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEMOR_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_C_COMPILER="$CLANGC" >/dev/null
  mapfile -t fuzz_targets < <(grep -v '^$' build/fuzz/fuzz_targets.txt || true)
  if [ ${#fuzz_targets[@]} -gt 0 ]; then
    ninja -C build/fuzz -j "$JOBS" "${fuzz_targets[@]}"
    for t in "${fuzz_targets[@]}"; do
      bin=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
      corpus=build/fuzz/corpus/$t
      mkdir -p "$corpus"
      echo "-- $t"
      if ! "$bin" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
          "$corpus" >build/fuzz/$t.log 2>&1; then
        tail -n 40 build/fuzz/$t.log
        status=1
      fi
    done
  fi
fi

if [ $status -eq 0 ]; then echo "== all checks passed"; else echo "== FAILED"; fi
exit $status
