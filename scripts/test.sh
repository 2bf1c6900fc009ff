#!/usr/bin/env bash
# Sets up the machine and runs every test twice: built with AddressSanitizer
# and UndefinedBehaviorSanitizer (build-test/: unit and end-to-end tests and
# the replay of each fuzz target's seed corpus, then each unit test program
# once more as one whole process in a shuffled order), then built with
# ThreadSanitizer (build-tsan/). The two cannot share one build. Exits
# non-zero when any test of either pass fails.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
bash "$repo/scripts/setup.sh"

failed=0

build="$repo/build-test"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQVN_SANITIZE=ON -DQVN_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j"$jobs" || failed=1
# ctest starts one process per test; a program run whole shows a test that
# depends on what ran before it in the same process. GoogleTest prints the
# seed, which --gtest_random_seed takes to repeat the order. The end-to-end
# program runs each engine in a folder of its own and is left out.
for program in "$build"/tests/*_tests; do
  name="$(basename "$program")"
  [ -f "$program" ] && [ "$name" != e2e_tests ] || continue
  echo "test: $name as one process, shuffled"
  # Where ctest runs it: a program that links the service brings the engine
  # up in its starting folder.
  (cd "$build/tests/run-$name" && "$program" --gtest_shuffle) || failed=1
done
unset ASAN_OPTIONS UBSAN_OPTIONS

tsan="$repo/build-tsan"
cmake -S "$repo" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DQVN_TSAN=ON -DQVN_BUILD_BENCH=OFF
cmake --build "$tsan" -j"$jobs"
# The engine processes that the end-to-end tests start inherit these too. The
# fuzz corpus replays run on one thread and were run above.
TSAN_OPTIONS="suppressions=$repo/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -E '^fuzz_' || failed=1

if [ "$failed" -ne 0 ]; then
  echo "test: a test failed (see above)" >&2
fi
exit "$failed"
