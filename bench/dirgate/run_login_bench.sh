#!/usr/bin/env bash
# Runs the dirgate login benchmark of a build folder (build it in Release
# first; this builds nothing) and writes, under OUT (default
# bench-results/ in the current folder): dirgate_logins.txt (the printed
# report), dirgate_logins.csv and dirgate_logins.png (plot_logins.py, which
# needs Debian's python3-matplotlib).
# Usage: bench/dirgate/run_login_bench.sh BUILD_DIR [benchmark options]
#   OUT=DIR ...     writes there instead
#   NAME=N ...      names the three files N.txt, N.csv, N.png instead (for
#                   the runs of --set=cache and --set=latency)
#   PYTHON=P ...    draws the plot with interpreter P (default
#                   /usr/bin/python3, where Debian's matplotlib lives)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd) || exit 64
shift || true
out=${OUT:-bench-results}
name=${NAME:-dirgate_logins}
# Debian's matplotlib belongs to Debian's Python, which another python3
# earlier in PATH may not see; PYTHON=... names another.
python=${PYTHON:-python3}
if [ -z "${PYTHON:-}" ] && [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
mkdir -p "$out" || exit 64
"$build/bin/dirgate_login_bench" --csv="$out/$name.csv" "$@" |
  tee "$out/$name.txt"
status=${PIPESTATUS[0]}
# The rows of an incomplete run are still worth a plot.
if [ -s "$out/$name.csv" ] &&
  [ "$(wc -l <"$out/$name.csv")" -gt 1 ]; then
  "$python" "$here/plot_logins.py" "$out/$name.csv" \
    "$out/$name.png" && echo "plot: $out/$name.png" ||
    status=1
fi
exit "$status"
