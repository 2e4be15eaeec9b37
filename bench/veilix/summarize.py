#!/usr/bin/env python3
"""Turns the JSON output of veilix_bench into the tables of bench/README.md:
per-row time of each function next to its baseline (ratio), allocations per
row, and rows per second of the shared generators by thread count."""
import json
import sys

data = json.load(open(sys.argv[1]))
# With --benchmark_repetitions the medians are used, else the single runs.
medians = {b["run_name"]: b for b in data["benchmarks"]
           if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}
rows = medians or {b["name"]: b for b in data["benchmarks"]
                   if b.get("run_type") == "iteration"}

print("| function | text bytes | ns/row | baseline ns/row | ratio | allocs/row |")
print("|---|---|---|---|---|---|")
for name, b in rows.items():
    if name.startswith("baseline/") or name.startswith("shared/"):
        continue
    base = rows.get("baseline/" + name)
    if base is None:
        continue
    fn, _, size = name.partition("/")
    ratio = b["cpu_time"] / base["cpu_time"]
    print(f"| {fn} | {size or '-'} | {b['cpu_time']:.1f} | {base['cpu_time']:.1f} | "
          f"{ratio:.2f} | {b.get('allocs_per_row', 0):.3f} |")

print()
print("| shared generator | threads | rows/s | scaling (rows/s over T x one thread) "
      "| plain loop on T threads: scaling |")
print("|---|---|---|---|---|")


def scaling(prefix):
    """rows/s over T x one thread, by (function, threads)."""
    single, out = {}, {}
    for name, b in rows.items():
        if not name.startswith(prefix):
            continue
        fn = name.split("/")[1]
        threads = int(name.rsplit("threads:", 1)[1])
        rate = b["items_per_second"]
        if threads == 1:
            single[fn] = rate
        out[(fn, threads)] = (rate, rate / (threads * single[fn])
                              if fn in single else float("nan"))
    return out


shared = scaling("shared/")
plain = scaling("shared-baseline/")
for (fn, threads), (rate, scale) in shared.items():
    base = plain.get((fn, threads), (0, float("nan")))[1]
    print(f"| {fn} | {threads} | {rate:,.0f} | {scale:.2f} | {base:.2f} |")
