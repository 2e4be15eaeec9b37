#!/usr/bin/env bash
# Builds tests/dirgate/faults/libldap_kill_check.cc (libldap alone, threads
# binding and searching while the test directory is killed or stopped and
# restarted) and libldap_notice_check.cc (one search answered by a notice of
# disconnection) with clang under AddressSanitizer and runs them with leak
# checking, the way scripts/ci-sanitizers.sh runs the tests but without the
# suppressions. A leak they report is the library's own: no project code
# runs in them. The notice check runs first, once with the notice (libldap
# 2.5 leaks it) and once with a plain close (no leak); its outcome is
# printed and does not decide the script's status, the kill check's does.
#
# Usage: scripts/libldap-kill-check.sh [THREADS [CYCLES [REUSE [kill|term]]]]
#   (defaults 16 5 0 kill; see the program's header). Pinning it to two
#   cores (taskset -c 0,1) changes the interleavings it meets.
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
cmake --build "$out" -j "$(nproc)" --target libldap_kill_check \
  libldap_notice_check
cd "$out"
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0"
for mode in close notice; do
  if ./bin/libldap_notice_check "$mode"; then
    echo "libldap_notice_check $mode: no leak"
  else
    echo "libldap_notice_check $mode: failed or leaked (status $?)"
  fi
done
./bin/libldap_kill_check "$@"
