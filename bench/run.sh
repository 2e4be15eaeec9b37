#!/usr/bin/env bash
# `make bench`: runs every benchmark program of a build folder in turn and
# prints their figures. Build in Release for figures worth comparing:
#   make bench BUILD=build-release CMAKE_FLAGS=-DCMAKE_BUILD_TYPE=Release
# Usage: bench/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
status=0
run() {
  echo "== $*"
  "$@" || status=1
}
[ -x "$build/bin/veilix_bench" ] && run "$here/veilix/run_veilix_bench.sh" "$build"
[ -x "$build/bin/veilix_dictionary_bench" ] && run "$build/bin/veilix_dictionary_bench"
[ -x "$build/bin/veilix_fpe_bench" ] && run "$build/bin/veilix_fpe_bench"
[ -x "$build/bin/dirgate_login_bench" ] && run "$here/dirgate/run_login_bench.sh" "$build"
exit $status
