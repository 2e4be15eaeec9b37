#!/usr/bin/python3
"""Draws the CSV rows of dirgate_login_bench as a PNG.

Usage: plot_logins.py CSV PNG

Left: logins/s against the thread count T (log scale), one line per side,
the bars spanning the lowest and highest run. A side measured in several
cells at the same T (pooled SIMPLE, fresh+rebind) is drawn at the mean of
its cells' medians, its bar over all their runs. Right: each cell's median
ratio with its quartiles, and its target where it has one.

Needs matplotlib: Debian's package python3-matplotlib, which serves
Debian's /usr/bin/python3.
"""
import csv
import sys
from collections import OrderedDict

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(
        f"plot_logins.py needs matplotlib for {sys.executable}: Debian's "
        "python3-matplotlib serves /usr/bin/python3"
    )


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def sides_by_threads(rows):
    """side -> T -> (mean of medians, lowest run, highest run)."""
    seen = OrderedDict()
    for row in rows:
        by_t = seen.setdefault(row["side"], {})
        by_t.setdefault(int(row["threads"]), []).append(
            (
                float(row["logins_per_s_median"]),
                float(row["logins_per_s_min"]),
                float(row["logins_per_s_max"]),
            )
        )
    out = OrderedDict()
    for side, by_t in seen.items():
        out[side] = {
            t: (
                sum(v[0] for v in values) / len(values),
                min(v[1] for v in values),
                max(v[2] for v in values),
            )
            for t, values in sorted(by_t.items())
        }
    return out


def cells_by_threads(rows):
    """cell -> T -> (median, q1, q3, target or None), from the subject rows."""
    out = OrderedDict()
    for row in rows:
        if row["role"] != "subject":
            continue
        target = float(row["ratio_target"]) if row["ratio_target"] else None
        out.setdefault(row["cell"], {})[int(row["threads"])] = (
            float(row["ratio_median"]),
            float(row["ratio_q1"]),
            float(row["ratio_q3"]),
            target,
        )
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot_logins.py CSV PNG")
    rows = read_rows(sys.argv[1])
    if not rows:
        sys.exit(f"{sys.argv[1]}: no rows")
    threads = sorted({int(r["threads"]) for r in rows})

    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.5))
    for side, by_t in sides_by_threads(rows).items():
        ts = list(by_t)
        medians = [by_t[t][0] for t in ts]
        below = [by_t[t][0] - by_t[t][1] for t in ts]
        above = [by_t[t][2] - by_t[t][0] for t in ts]
        style = "-" if not side.startswith(("persistent", "fresh")) else "--"
        left.errorbar(ts, medians, yerr=[below, above], fmt="o" + style,
                      capsize=3, label=side)
    left.set_title("logins/s (median of the runs, bars: lowest to highest)")
    left.set_ylabel("logins/s")
    left.set_ylim(bottom=0)

    for cell, by_t in cells_by_threads(rows).items():
        ts = list(by_t)
        medians = [by_t[t][0] for t in ts]
        below = [by_t[t][0] - by_t[t][1] for t in ts]
        above = [by_t[t][2] - by_t[t][0] for t in ts]
        line = right.errorbar(ts, medians, yerr=[below, above], fmt="o-",
                              capsize=3, label=cell)
        targets = [(t, by_t[t][3]) for t in ts if by_t[t][3] is not None]
        if targets:
            right.scatter([t for t, _ in targets], [v for _, v in targets],
                          marker="_", s=400, color=line[0].get_color())
    right.axhline(1.0, color="grey", linewidth=0.8)
    right.set_title("ratio of logins/s (median, bars: quartiles; dash: target)")
    right.set_ylabel("subject / baseline")

    for axis in (left, right):
        axis.set_xscale("log")
        axis.set_xticks(threads)
        axis.set_xticklabels([str(t) for t in threads])
        axis.minorticks_off()
        axis.set_xlabel("threads T")
        axis.grid(True, alpha=0.3)
        axis.legend(fontsize=8)
    fig.suptitle("dirgate_login_bench")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)


if __name__ == "__main__":
    main()
