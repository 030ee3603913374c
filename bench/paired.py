#!/usr/bin/env python3
"""Paired rounds of whole-process comparisons.

usage: paired.py ROUNDS NAME OURS FLOOR [NAME OURS FLOOR ...]

Each round runs every pair once, the two sides back to back (which goes
first alternates from round to round), so a change in the machine's load
between rounds moves both sides of a ratio alike. OURS and FLOOR are shell
commands, run with exec (the shell's own start-up is paid by both sides) and
with standard output and error discarded; a command that fails ends the
run. Per pair the result is the median of each side and the min–median–max
of the per-round ratios OURS ÷ FLOOR, for CPU time (user + system, from the
kernel's accounting of the process and what it waited for; /usr/bin/time
and the shell add a millisecond or two to both sides), for wall time and for
peak memory (maximum resident set). One JSON object per pair goes to
standard output after the table, for scripts that derive more: the
medians, the spread of the ratios and each round's pair of CPU times.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def measure(command, rss_file):
    # A child's peak memory starts at its parent's when it executes, so the
    # peak is taken by /usr/bin/time (small) rather than by this process.
    start = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, "/bin/sh", "-c",
                              "exec " + command], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"paired.py: exit status {child.returncode}: {command}")
    with open(rss_file) as f:
        rss = int(f.read().split()[-1]) * 1024
    return {"cpu": usage.ru_utime + usage.ru_stime, "wall": wall, "rss": rss}


def spread(values):
    values = sorted(values)
    return values[0], statistics.median(values), values[-1]


def main(argv):
    if len(argv) < 5 or (len(argv) - 2) % 3 != 0:
        sys.exit(__doc__)
    rounds = int(argv[1])
    pairs = [tuple(argv[i:i + 3]) for i in range(2, len(argv), 3)]
    samples = {name: [] for name, _, _ in pairs}
    with tempfile.NamedTemporaryFile() as rss_file:
        for r in range(rounds):
            for name, ours, floor in pairs:
                if r % 2 == 0:
                    a = measure(ours, rss_file.name)
                    b = measure(floor, rss_file.name)
                else:
                    b = measure(floor, rss_file.name)
                    a = measure(ours, rss_file.name)
                samples[name].append((a, b))
    results = []
    for name, _, _ in pairs:
        result = {"name": name}
        for what in ("cpu", "wall", "rss"):
            ours = [a[what] for a, _ in samples[name]]
            floor = [b[what] for _, b in samples[name]]
            result[what] = {
                "ours": statistics.median(ours),
                "floor": statistics.median(floor),
                "ratio": spread(a[what] / b[what] for a, b in samples[name]),
            }
        result["rounds"] = [[a["cpu"], b["cpu"]] for a, b in samples[name]]
        results.append(result)
    width = max(len(r["name"]) for r in results)
    print(f"{'':{width}}  {'CPU ours / floor':>22}  {'ratio min–med–max':>17}  "
          f"{'wall ratio':>16}  {'peak memory ours / floor':>24}  {'ratio':>5}")
    for r in results:
        c, w, m = r["cpu"], r["wall"], r["rss"]
        print(f"{r['name']:{width}}  {c['ours']:9.3f} s / {c['floor']:6.3f} s  "
              f"{c['ratio'][0]:.2f}–{c['ratio'][1]:.2f}–{c['ratio'][2]:.2f}       "
              f"{w['ratio'][0]:.2f}–{w['ratio'][1]:.2f}–{w['ratio'][2]:.2f}  "
              f"{m['ours'] / 2**20:9.1f} MiB / {m['floor'] / 2**20:5.1f} MiB  "
              f"{m['ratio'][1]:5.2f}")
    print(f"({rounds} paired rounds; CPU and wall: min–median–max of the per-round ratios)")
    for r in results:
        print(json.dumps(r))


if __name__ == "__main__":
    main(sys.argv)
