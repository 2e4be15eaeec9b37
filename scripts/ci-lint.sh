#!/usr/bin/env bash
# The tree's hygiene, as CI checks it:
#   format         every tracked C/C++ file is as clang-format (.clang-format)
#                  writes it;
#   thread-safety  the whole tree (plug-ins, host, tests, benchmarks, fuzz
#                  targets) builds with clang, -Wthread-safety and warnings as
#                  errors, so a guarded field touched without its lock fails;
#   tidy           clang-tidy (.clang-tidy) over every tracked source, with
#                  that build's compile_commands.json; no finding allowed, and
#                  every tracked source must be compiled by some target.
# Each step runs on its own or all of them in turn (the default); with "all"
# a failing step does not stop the others, and the script fails if any did.
# "apply-format" rewrites the files in place instead of checking them (make
# format).
#
# Usage: scripts/ci-lint.sh [format|thread-safety|tidy|all|apply-format]
# Environment:
#   JOBS        parallel jobs (default: the core count)
#   BUILD_LINT  clang build folder of the last two steps (default: build-lint)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step=${1:-all}
jobs=${JOBS:-$(nproc)}
build=$(realpath -m "${BUILD_LINT:-build-lint}")

# The tracked C and C++ files; fuzz corpora and build folders hold none.
sources() { git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'; }

# The steps run where errexit does not apply (in an if), so each chains its
# commands with && or returns at the first that fails.

# Names each file that differs and in how many places, rather than print
# every place.
format() {
  bash scripts/install-deps.sh clang-format || return 1
  local differing
  differing=$(sources | xargs -r -n 1 -P "$jobs" sh -c \
    'n=$(clang-format --dry-run "$1" 2>&1 | grep -c "should be clang-formatted")
     [ "$n" -eq 0 ] || echo "format: $1 ($n differences)"' sh) || return 1
  [ -z "$differing" ] && return 0
  echo "$differing" | sort
  echo "format: $(echo "$differing" | wc -l) files differ; make format rewrites them"
  return 1
}

apply_format() {
  bash scripts/install-deps.sh clang-format &&
    sources | xargs -r -n 16 -P "$jobs" clang-format -i
}

configure() {
  bash scripts/install-deps.sh clang libclang-rt-14-dev &&
    cmake -S "$root" -B "$build" --log-level=WARNING \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQUARN_WERROR=ON -DQUARN_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      "-DCMAKE_CXX_FLAGS=-Wthread-safety"
}

thread_safety() {
  configure && cmake --build "$build" -j "$jobs"
}

tidy() {
  bash scripts/install-deps.sh clang-tidy || return 1
  configure || return 1  # the compile commands of the sources as they are
  local missing=0 f
  for f in $(git ls-files -- '*.c' '*.cc' '*.cpp'); do
    if ! grep -qF "\"file\": \"$root/$f\"" "$build/compile_commands.json"; then
      echo "tidy: $f is compiled by no target"
      missing=1
    fi
  done
  run-clang-tidy -p "$build" -j "$jobs" -quiet \
    -header-filter="^$root/(host|include|plugin|tests|bench|fuzz)/" \
    "^$root/(host|plugin|tests|bench|fuzz)/" || return 1
  return $missing
}

# run_step NAME: runs the function of that name (a dash read as _) and says
# how it ended and how long it took.
run_step() {
  local name=$1 start=$SECONDS
  if "${name//-/_}"; then
    echo "lint: $name passed ($((SECONDS - start)) s)"
  else
    echo "lint: $name FAILED ($((SECONDS - start)) s)"
    return 1
  fi
}

case $step in
  format) run_step format ;;
  apply-format) apply_format ;;
  thread-safety) run_step thread-safety ;;
  tidy) run_step tidy ;;
  all)
    status=0
    run_step format || status=1
    run_step thread-safety || status=1
    run_step tidy || status=1
    exit $status
    ;;
  *)
    echo "usage: $0 [format|thread-safety|tidy|all|apply-format]" >&2
    exit 2
    ;;
esac
