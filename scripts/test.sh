#!/usr/bin/env bash
# Installs what is missing, builds the libraries and tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the release configuration
# (tests and benchmarks), where the optimiser finds warnings of its own, and runs the tests
# once more there, crash sweeps whole (under the sanitizers they run a rotating sample; ZQ_SWEEP
# chooses, see README.md). Every build here makes warnings errors (ZQ_WERROR). Exits non-zero
# on any failure.
#
#   bash scripts/test.sh        the above (what CI runs)
#   bash scripts/test.sh tsan   builds the tests with ThreadSanitizer and runs them instead
#
# ZQ_TEST_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-default}
case "$MODE" in
  default|tsan) ;;
  *) echo "usage: $0 [tsan]" >&2; exit 2 ;;
esac
bash scripts/deps.sh
JOBS=${ZQ_TEST_JOBS:-$(nproc)}
# Each build compiles its sources in batches of 16 (one unit each): the headers a batch shares
# are read and its templates made once, which halves the libraries' compile time.
UNITY=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)

if [ "$MODE" = tsan ]; then
  BUILD=${ZQ_TSAN_BUILD_DIR:-build/tsan}
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_TSAN=ON -DZQ_BUILD_TESTS=ON -DZQ_WERROR=ON "${UNITY[@]}"
  cmake --build "$BUILD" -j "$JOBS"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --no-tests=error
  exit 0
fi

BUILD=${ZQ_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON -DZQ_BUILD_TESTS=ON -DZQ_WERROR=ON "${UNITY[@]}"
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --no-tests=error

RELEASE=${ZQ_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_TESTS=ON -DZQ_BUILD_BENCH=ON -DZQ_WERROR=ON "${UNITY[@]}"
cmake --build "$RELEASE" -j "$JOBS"
ctest --test-dir "$RELEASE" -j "$JOBS" --output-on-failure --no-tests=error
