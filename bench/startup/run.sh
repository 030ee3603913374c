#!/usr/bin/env bash
# Whole-process start-up: `korvane version` against `openssl version` and a
# floor program linking the same shared libraries (and /bin/true), paired:
# ROUNDS short hyperfine runs of all four in turn, the ratios taken inside
# each round, then their medians, so a change of the machine's load between
# rounds moves both sides of a ratio alike.
#   bench/startup/run.sh [other-korvane]
# An other korvane (say, an earlier build) is measured in the same rounds and
# set against the same openssl; its libraries are not checked.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane startup_floor >/dev/null
korvane=build/default/cmd/korvane/korvane
other=${1:-}
floor=build/default/bench/startup/startup_floor
rounds=${ROUNDS:-20}
runs=${RUNS:-50}

libs() { ldd "$1" | awk '{print $1}' | grep -v '^linux-vdso' | sort; }
if ! diff <(libs "$korvane") <(libs "$floor") >/dev/null; then
  echo "the floor links other libraries than korvane:" >&2
  diff <(libs "$korvane") <(libs "$floor") >&2 || true
  exit 1
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
commands=("$korvane version" "openssl version" "$floor" "/bin/true")
[ -n "$other" ] && commands+=("$other version")
for ((i = 0; i < rounds; i++)); do
  hyperfine -N --style none --warmup 5 --runs "$runs" --export-json "$dir/$i.json" \
    "${commands[@]}" >/dev/null 2>&1
done
python3 - "$dir" "$rounds" "$other" <<'PY'
import json, os, statistics, sys
d, rounds, other = sys.argv[1], int(sys.argv[2]), sys.argv[3]
names = ["korvane version", "openssl version", "floor", "/bin/true"]
if other:
    names.append("other version")
wall = {n: [] for n in names}
cpu = {n: [] for n in names}
for i in range(rounds):
    for n, r in zip(names, json.load(open(os.path.join(d, f"{i}.json")))["results"]):
        wall[n].append(r["median"] * 1e3)
        cpu[n].append((r["user"] + r["system"]) * 1e3)
med = statistics.median
print(f"{rounds} rounds of {os.environ.get('RUNS', '50')} runs each; medians over rounds")
print(f"{'command':18s} {'wall ms':>8s} {'cpu ms':>8s}")
for n in names:
    print(f"{n:18s} {med(wall[n]):8.3f} {med(cpu[n]):8.3f}")
k = names[0]
def spread(xs):
    xs = sorted(xs)
    return f"{xs[0]:.2f}–{med(xs):.2f}–{xs[-1]:.2f}"
def ratio(x, y):
    return (spread([a / b for a, b in zip(wall[x], wall[y])]),
            spread([a / b for a, b in zip(cpu[x], cpu[y])]))
print("per-round ratios, min–median–max:")
for n in names[1:4]:
    print("korvane version / %-16s wall %s  cpu %s" % (n, *ratio(k, n)))
if other:
    print("other version   / %-16s wall %s  cpu %s" % ("openssl version",
                                                        *ratio("other version", "openssl version")))
    print("korvane version / %-16s wall %s  cpu %s" % ("other version", *ratio(k, "other version")))
PY
