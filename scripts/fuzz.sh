#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#
# TARGET is service, dispatcher, open or share_points; "all" (the default)
# runs the four side by side, one process each. SECONDS (default 60) is each
# target's running time. New inputs go to build-fuzz/corpus/TARGET (the
# checked-in seeds in tests/fuzz/corpus/TARGET are only read), a crashing
# input to build-fuzz/artifacts/TARGET/ and the output to
# build-fuzz/logs/TARGET.log. Exits non-zero when a target found a fault.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build-fuzz"
all_targets=(service dispatcher open share_points)

target="${1:-all}"
seconds="${2:-60}"
if [ "$target" = "all" ]; then
  targets=("${all_targets[@]}")
else
  case " ${all_targets[*]} " in
    *" $target "*) targets=("$target") ;;
    *) echo "fuzz: unknown target $target (one of: ${all_targets[*]} all)" >&2; exit 2 ;;
  esac
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz: SECONDS must be a positive number" >&2
  exit 2
fi

bash "$repo/scripts/setup.sh" --fuzz
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQVN_FUZZ=ON -DQVN_SANITIZE=ON -DQVN_BUILD_TESTS=OFF -DQVN_BUILD_BENCH=OFF
cmake --build "$build" -j"${QVN_FUZZ_BUILD_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

# Each process keeps its store in a temporary folder of its own; in memory
# the store's syncs cost nothing.
scratch="$build/tmp"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch="/dev/shm/qvn-fuzz-$$"; fi
mkdir -p "$scratch" "$build/logs"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

declare -A pids
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  echo "fuzz: $t for $seconds s (log: $build/logs/$t.log)"
  TMPDIR="$scratch" "$build/tests/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$t" "$repo/tests/fuzz/corpus/$t" > "$build/logs/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then status="no fault found"; else status="FAULT (see the log)"; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -n 1)
  echo "fuzz: $t: ${runs:-?} executions, $status"
  ls "$build/artifacts/$t" 2>/dev/null | sed "s|^|fuzz:   $build/artifacts/$t/|"
done
exit "$failed"
