#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, the libraries instrumented for coverage) and,
# for each target: replays its kept regression inputs and its seed corpus,
# then fuzzes it for a bounded time. A crash, a sanitizer report, a leak or a
# hang fails the script; the input that caused it is copied into
# fuzz/regressions/<target>/ (commit it there once the fault is fixed, so it
# is replayed from then on).
#
# Usage: scripts/ci-fuzz.sh [target...]   (default: every target built)
# Environment:
#   FUZZ_SECONDS  fuzzing time per target (default 60)
#   JOBS          parallel build jobs (default: the core count, at most 8)
#   BUILD_FUZZ    build folder (default: build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
build=$(realpath -m "${BUILD_FUZZ:-build-fuzz}")
# A single input that runs longer than this counts as a hang.
input_timeout=10

bash scripts/install-deps.sh clang libclang-rt-14-dev

start=$SECONDS
compile="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
link="-fsanitize=address,undefined"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARN_FUZZ=ON -DQUARN_BUILD_BENCH=OFF \
  "-DCMAKE_C_FLAGS=$compile" "-DCMAKE_CXX_FLAGS=$compile" \
  "-DCMAKE_EXE_LINKER_FLAGS=$link" "-DCMAKE_SHARED_LINKER_FLAGS=$link" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$link"
cmake --build "$build" -j "$jobs" --target fuzz_targets
echo "fuzz build: $((SECONDS - start)) s"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt")
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target was built"; exit 1; }

asan_options="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan_suppressions.txt:print_suppressions=0"

passed=0
failed=0
for target in "${targets[@]}"; do
  bin=$build/fuzz/$target
  corpus=$root/fuzz/corpus/$target
  regressions=$root/fuzz/regressions/$target
  work=$build/fuzz-work/$target
  [ -x "$bin" ] || { echo "$target: not built"; failed=$((failed + 1)); continue; }
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  # The leak suppressions name libldap's own functions, which only whole
  # stacks show (libldap has no frame pointers); that unwinding is slow, so
  # it is used only where libldap is linked.
  if ldd "$bin" | grep -q libldap; then
    export ASAN_OPTIONS="$asan_options:fast_unwind_on_malloc=0"
  else
    export ASAN_OPTIONS="$asan_options"
  fi
  t0=$SECONDS
  ok=1

  # Replay: every kept regression input and every seed, once each.
  replay=()
  for dir in "$regressions" "$corpus"; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' f; do replay+=("$f"); done \
      < <(find "$dir" -maxdepth 1 -type f ! -name '.*' -print0 | sort -z)
  done
  if [ ${#replay[@]} -gt 0 ]; then
    if ! "$bin" -timeout=$input_timeout "${replay[@]}" >"$work/replay.log" 2>&1; then
      echo "$target: a kept or seed input fails:"
      grep -E '^Running:|ERROR|SUMMARY|property violated|runtime error' "$work/replay.log" | tail -n 20
      ok=0
    fi
  fi

  # Bounded fuzzing; new inputs go to the work folder, not to the tree.
  if [ $ok -eq 1 ]; then
    if ! "$bin" -max_total_time="$seconds" -timeout=$input_timeout \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "$corpus" \
      >"$work/fuzz.log" 2>&1; then
      ok=0
      mkdir -p "$regressions"
      for a in "$work"/artifacts/*; do
        [ -f "$a" ] || continue
        cp "$a" "$regressions/"
        echo "$target: kept $(basename "$a") in fuzz/regressions/$target/"
      done
      grep -E 'ERROR|SUMMARY|property violated|runtime error|Base64' "$work/fuzz.log" | tail -n 20
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
  fi

  if [ $ok -eq 1 ]; then
    passed=$((passed + 1))
    echo "$target: passed in $((SECONDS - t0)) s (${runs:-?} runs)"
  else
    failed=$((failed + 1))
    echo "$target: FAILED after $((SECONDS - t0)) s (log: $work)"
  fi
done

echo "fuzz script: $((SECONDS - start)) s"
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
