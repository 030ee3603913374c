#!/usr/bin/env bash
# `korvane verify` of 10,000 Ed25519 and of 10,000 P-256 signed requests
# against a trusted-signers file of 100 keys, each against its floor (the
# project's JSON reader, the canonical rebuild and the libraries' verify
# called directly); then peak memory for 100,000 requests against 1,000.
# Medians of wall time and means of CPU time from one hyperfine run; peak
# memory from /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane verify_gen verify_floor >/dev/null
korvane=$PWD/build/default/cmd/korvane/korvane
gen=$PWD/build/default/bench/verify/verify_gen
floor=$PWD/build/default/bench/verify/verify_floor

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$gen" "$dir"
at=2030-01-01T00:00:00Z

commands=()
names=()
for kind in ed25519 p256; do
  commands+=("$korvane verify --at $at --signers $dir/trusted-signers --in $dir/$kind.jsonl >/dev/null"
             "$floor $dir/trusted-signers $dir/$kind.jsonl >/dev/null")
  names+=("korvane verify, $kind" "floor, $kind")
done
hyperfine --warmup 2 --runs 10 --export-json "$dir/bench.json" "${commands[@]}" >&2

peak() { /usr/bin/time -f %M "$korvane" verify --at $at --signers "$dir/trusted-signers" --in "$1" 2>&1 >/dev/null | tail -1; }
python3 - "$dir/bench.json" "$(peak "$dir/ed25519-1k.jsonl")" "$(peak "$dir/ed25519-100k.jsonl")" \
  "${names[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
small, large = int(sys.argv[2]), int(sys.argv[3])
names = sys.argv[4:]
med = [r["median"] * 1e3 for r in results]
# CPU time (user + system, means) as well: on a shared machine the wall
# clock carries the other jobs' load.
cpu = [(r["user"] + r["system"]) * 1e3 for r in results]
for i in range(0, len(med), 2):
    print(f"{names[i]:26s} wall {med[i]:7.1f} ms  cpu {cpu[i]:6.1f} ms   "
          f"{names[i+1]:15s} wall {med[i+1]:7.1f} ms  cpu {cpu[i+1]:6.1f} ms   "
          f"ratio wall {med[i]/med[i+1]:.2f}  cpu {cpu[i]/cpu[i+1]:.2f}")
print(f"peak memory: 1,000 items {small/1024:.1f} MiB, 100,000 items {large/1024:.1f} MiB, ratio {large/small:.2f}")
PY
