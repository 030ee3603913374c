#!/usr/bin/env bash
# `korvane sign --hosts-file` with an Ed25519 key file against its floor
# (bench/fleet/floor.cc: one scrypt, then per host the random bits, payload,
# libsodium signature and JSON line, nothing else) at 1,000, 10,000 and
# 100,000 hosts. Each size runs RUNS paired rounds (korvane, then the floor,
# output to /dev/null); the figures are CPU time (user + system) and the
# ratio of each pair, given as min–median–max. The per-host cost beyond the
# first is the median CPU difference between 10,000 and 1,000 hosts over
# 9,000. Then peak memory for 100,000 hosts against 1,000.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane fleet_floor >/dev/null
korvane=${KORVANE:-$PWD/build/default/cmd/korvane/korvane}  # KORVANE: another build to compare
floor=$PWD/build/default/bench/fleet/fleet_floor

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'bench passphrase\nbench passphrase\n' | "$korvane" key generate --out ops.key --id ops >/dev/null
printf 'bench passphrase\n' >pass
sizes=(1000 10000 100000)
for n in "${sizes[@]}"; do
  python3 -c "import sys
with open('hosts-$n', 'w') as f: f.writelines(f'web{i:06d}\n' for i in range($n))"
done

cpu() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}'; }
sign() {
  cpu sh -c "'$korvane' sign --yes --key ops.key --intent service.restart \
    --params '{\"unit\":\"nginx.service\"}' --hosts-file hosts-$1 <pass 2>/dev/null"
}
runs=${RUNS:-5}
: >pairs
for n in "${sizes[@]}"; do
  for _ in $(seq "$runs"); do
    echo "$n $(sign "$n") $(cpu "$floor" "$n")" >>pairs
  done
done
peak() {
  /usr/bin/time -f %M sh -c "'$korvane' sign --yes --key ops.key --intent host.reboot \
    --hosts-file $1 <pass >/dev/null 2>/dev/null" 2>&1 | tail -1
}
python3 - pairs "$(peak hosts-1000)" "$(peak hosts-100000)" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
for n, k, f in rows:
    by.setdefault(int(n), []).append((float(k), float(f)))
med = {}
for n, pairs in sorted(by.items()):
    ratios = sorted(k / f for k, f in pairs)
    mk = statistics.median(k for k, _ in pairs)
    mf = statistics.median(f for _, f in pairs)
    med[n] = (mk, mf)
    print(f"{n:>7} hosts: korvane {mk:6.2f} s cpu, floor {mf:6.2f} s cpu, "
          f"ratio {ratios[0]:.2f}–{statistics.median(ratios):.2f}–{ratios[-1]:.2f}")
if 1000 in med and 10000 in med:
    k = (med[10000][0] - med[1000][0]) / 9000 * 1e6
    f = (med[10000][1] - med[1000][1]) / 9000 * 1e6
    print(f"per host beyond the first: korvane {k:.1f} µs, floor {f:.1f} µs, ratio {k/f:.2f}")
small, large = int(sys.argv[2]), int(sys.argv[3])
print(f"peak memory: 1,000 hosts {small/1024:.1f} MiB, 100,000 hosts {large/1024:.1f} MiB, "
      f"ratio {large/small:.2f}")
PY
