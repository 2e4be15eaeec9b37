#!/usr/bin/env bash
# The demonstration behind `make demo`: runs each plug-in's part in turn.
# Usage: examples/demo.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
status=0
for part in veilix_demo.sh dictionary_demo.sh token_demo.sh dirgate_demo.sh; do
  if [ -x "$here/$part" ]; then
    "$here/$part" "$build" || status=1
  fi
done
exit $status
