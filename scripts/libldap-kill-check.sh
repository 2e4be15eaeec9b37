#!/usr/bin/env bash
# Builds tests/dirgate/faults/libldap_kill_check.cc (libldap alone, threads
# binding and searching while the test directory is killed and restarted)
# with clang under AddressSanitizer and runs it with leak checking, the way
# scripts/ci-sanitizers.sh runs the tests but without the suppressions. A
# leak it reports is the library's own: no project code runs in it.
#
# Usage: scripts/libldap-kill-check.sh [THREADS [CYCLES [REUSE]]]
#   (defaults 16 5 0; see the program's header). Pinning it to two cores
#   (taskset -c 0,1) changes the interleavings it meets.
# Environment: OUT  build folder (default: build-libldap-check)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${OUT:-build-libldap-check}")
bash scripts/install-deps.sh clang libclang-rt-14-dev libldap-dev slapd \
  ldap-utils openssl
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$out" --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARN_BUILD_BENCH=OFF -DQUARN_FUZZ=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags"
cmake --build "$out" -j "$(nproc)" --target libldap_kill_check
cd "$out"
ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0" \
  ./bin/libldap_kill_check "$@"
