#!/usr/bin/env bash
# `korvane sign --hosts-file` over 1,000 hosts with an Ed25519 key file
# against its floor (one scrypt derivation and 1,000 Ed25519 signatures with
# libsodium in one process) and against 1,000 single-host `korvane sign` runs
# (one run timed, times 1,000); then peak memory for 100,000 hosts against
# 1,000. Medians of wall time and means of CPU time from one hyperfine run;
# peak memory from /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane fleet_floor >/dev/null
korvane=$PWD/build/default/cmd/korvane/korvane
floor=$PWD/build/default/bench/fleet/fleet_floor

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'bench passphrase\nbench passphrase\n' | "$korvane" key generate --out ops.key --id ops >/dev/null
printf 'bench passphrase\n' >pass
python3 -c 'import sys
for n in (1000, 100000):
    with open(f"hosts-{n}", "w") as f:
        f.writelines(f"web{i:06d}\n" for i in range(n))'

sign="$korvane sign --yes --key ops.key --intent service.restart --params '{\"unit\":\"nginx.service\"}'"
commands=(
  "$sign --hosts-file hosts-1000 <pass >/dev/null 2>&1"
  "$floor 1000 >/dev/null"
  "$sign --host web000001 <pass >/dev/null 2>&1"
)
names=("korvane sign, 1,000 hosts" "floor, 1,000 hosts" "korvane sign, one host")
hyperfine --warmup 2 --runs 10 --export-json bench.json "${commands[@]}" >&2

peak() { /usr/bin/time -f %M sh -c "$sign --hosts-file $1 <pass >/dev/null 2>/dev/null" 2>&1 | tail -1; }
python3 - bench.json "$(peak hosts-1000)" "$(peak hosts-100000)" "${names[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
small, large = int(sys.argv[2]), int(sys.argv[3])
names = sys.argv[4:]
med = [r["median"] * 1e3 for r in results]
# CPU time (user + system, means) as well: on a shared machine the wall
# clock carries the other jobs' load.
cpu = [(r["user"] + r["system"]) * 1e3 for r in results]
for n, m, c in zip(names, med, cpu):
    print(f"{n:28s} wall {m:8.1f} ms  cpu {c:8.1f} ms")
print(f"batch / floor: wall {med[0]/med[1]:.2f}  cpu {cpu[0]/cpu[1]:.2f}")
print(f"1,000 single runs / batch: wall {1000*med[2]/med[0]:.0f}x  cpu {1000*cpu[2]/cpu[0]:.0f}x")
print(f"peak memory: 1,000 hosts {small/1024:.1f} MiB, 100,000 hosts {large/1024:.1f} MiB, "
      f"ratio {large/small:.2f}")
PY
