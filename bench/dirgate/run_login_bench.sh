#!/usr/bin/env bash
# Runs the dirgate login benchmark of a build folder (build it in Release
# first; this builds nothing) and writes, under OUT (default
# bench-results/ in the current folder): dirgate_logins.txt (the printed
# report), dirgate_logins.csv and dirgate_logins.png (plot_logins.py, which
# needs Debian's python3-matplotlib).
# Usage: bench/dirgate/run_login_bench.sh BUILD_DIR [benchmark options]
#   OUT=DIR ...     writes there instead
#   PYTHON=P ...    draws the plot with interpreter P (default
#                   /usr/bin/python3, where Debian's matplotlib lives)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd) || exit 64
shift || true
out=${OUT:-bench-results}
# Debian's matplotlib belongs to Debian's Python, which another python3
# earlier in PATH may not see; PYTHON=... names another.
python=${PYTHON:-python3}
if [ -z "${PYTHON:-}" ] && [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
mkdir -p "$out" || exit 64
"$build/bin/dirgate_login_bench" --csv="$out/dirgate_logins.csv" "$@" |
  tee "$out/dirgate_logins.txt"
status=${PIPESTATUS[0]}
# The rows of an incomplete run are still worth a plot.
if [ -s "$out/dirgate_logins.csv" ] &&
  [ "$(wc -l <"$out/dirgate_logins.csv")" -gt 1 ]; then
  "$python" "$here/plot_logins.py" "$out/dirgate_logins.csv" \
    "$out/dirgate_logins.png" && echo "plot: $out/dirgate_logins.png" ||
    status=1
fi
exit "$status"
