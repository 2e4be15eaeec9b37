#!/usr/bin/env bash
# Builds the whole project with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then builds it under
# ThreadSanitizer and runs the concurrency tests. Any sanitizer report, in a
# test or in a process a test started, fails the script.
#
# Environment:
#   JOBS        parallel build jobs (default: the core count, at most 8)
#   BUILD_ASAN  build folder of the first pass (default: build-asan)
#   BUILD_TSAN  build folder of the second pass (default: build-tsan)
#   ONLY        "asan" or "tsan" to run one pass only
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Tests that exercise several threads at once, by ctest name. Kept in this one
# place; a new concurrency test is covered when its name says what it does.
TSAN_TESTS='[Cc]oncurren|[Tt]hread|[Rr]acing|[Rr]aces?([A-Z._]|$)|[Pp]arallel|[Aa]t_?[Oo]nce'

jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
build_asan=$(realpath -m "${BUILD_ASAN:-build-asan}")
build_tsan=$(realpath -m "${BUILD_TSAN:-build-tsan}")
suppressions=$root/fuzz/lsan_suppressions.txt

# clang and its sanitizer runtimes are Debian packages; install them when
# missing (CI runs as root on a fresh machine).
bash scripts/install-deps.sh clang libclang-rt-14-dev

# Sanitizer reports are written to files below the build folder as well as
# making the process fail, so a report from a child process whose exit status
# a test does not look at is still seen.
check_reports() {
  local dir=$1
  if compgen -G "$dir/report.*" >/dev/null; then
    echo "Sanitizer reports:"
    for f in "$dir"/report.*; do
      echo "---- $f"
      cat "$f"
    done
    return 1
  fi
}

configure_and_build() {
  local dir=$1 flags=$2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQUARN_BUILD_BENCH=OFF -DQUARN_FUZZ=OFF \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$flags"
  cmake --build "$dir" -j "$jobs"
}

status=0
total_start=$SECONDS

if [ "${ONLY:-asan}" = asan ]; then
  start=$SECONDS
  configure_and_build "$build_asan" \
    "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  reports=$build_asan/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  (
    cd "$build_asan"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:log_path=$reports/report"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/report"
    export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
    ctest --output-on-failure --no-tests=error -j "$jobs"
  ) || status=1
  check_reports "$reports" || status=1
  echo "asan+ubsan pass: $((SECONDS - start)) s"
fi

if [ "${ONLY:-tsan}" = tsan ]; then
  start=$SECONDS
  configure_and_build "$build_tsan" "-fsanitize=thread -fno-omit-frame-pointer"
  reports=$build_tsan/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  (
    cd "$build_tsan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report"
    ctest --output-on-failure --no-tests=error -j "$jobs" -R "$TSAN_TESTS"
  ) || status=1
  check_reports "$reports" || status=1
  echo "tsan pass: $((SECONDS - start)) s"
fi

echo "sanitizer script: $((SECONDS - total_start)) s, $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
