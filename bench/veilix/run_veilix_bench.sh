#!/usr/bin/env bash
# Runs the veilix benchmark (build it in a Release folder first) and prints
# the tables of bench/README.md.
# Usage: bench/veilix/run_veilix_bench.sh BUILD_DIR [benchmark options]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
out=$(mktemp /tmp/veilix_bench.XXXXXX.json)
"$build/bin/veilix_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 "$here/summarize.py" "$out"
rm -f "$out"
