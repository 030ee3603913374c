#!/usr/bin/env python3
"""The cost of each host beyond the first, from bench/paired.py's output.

usage: perhost.py RESULTS

RESULTS holds paired.py's output for pairs named "WHO N hosts[REST]" at
several sizes N. For each WHO and REST and each two sizes next to each
other, every round gives korvane's CPU difference between the two sizes
over the floor's, both per host; printed are the medians per host and the
min–median–max of the per-round ratios.
"""
import json
import re
import statistics
import sys


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    groups = {}
    with open(argv[1]) as f:
        for line in f:
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            m = re.fullmatch(r"(\S+) (\d+) hosts(.*)", r["name"])
            if m:
                groups.setdefault((m[1], m[3]), {})[int(m[2])] = r["rounds"]
    for (who, rest), by_size in groups.items():
        sizes = sorted(by_size)
        for small, large in zip(sizes, sizes[1:]):
            n = large - small
            ours, floors, ratios = [], [], []
            for (k1, f1), (k2, f2) in zip(by_size[small], by_size[large]):
                ours.append((k2 - k1) / n * 1e6)
                floors.append((f2 - f1) / n * 1e6)
                ratios.append(ours[-1] / floors[-1])
            ratios.sort()
            print(f"{who}{rest}, each host beyond {small:,} (to {large:,}): "
                  f"{statistics.median(ours):.1f} µs, floor {statistics.median(floors):.1f} µs, "
                  f"ratio {ratios[0]:.2f}–{statistics.median(ratios):.2f}–{ratios[-1]:.2f}")


if __name__ == "__main__":
    main(sys.argv)
