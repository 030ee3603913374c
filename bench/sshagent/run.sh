#!/usr/bin/env bash
# One signature through OpenSSH's ssh-agent: korvane's ssh-agent signer
# against a floor that sends the same sign request on the same socket, for
# an Ed25519 and a P-256 key made by ssh-keygen. Medians of repeated runs
# from one process; the ratio is korvane ÷ floor.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target sshagent_bench >/dev/null
bench=$PWD/build/default/bench/sshagent/sshagent_bench

dir=$(mktemp -d)
ssh-agent -D -a "$dir/agent.sock" >/dev/null &
agent=$!
trap 'kill $agent 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [[ -S $dir/agent.sock ]] && break; sleep 0.05; done
export SSH_AUTH_SOCK=$dir/agent.sock
ssh-keygen -q -t ed25519 -N '' -C bench-ed -f "$dir/ed"
ssh-keygen -q -t ecdsa -b 256 -N '' -C bench-p256 -f "$dir/p256"
ssh-add -q "$dir/ed" "$dir/p256" 2>/dev/null

"$bench" --benchmark_repetitions="${REPS:-10}" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$dir/out.json"
python3 - "$dir/out.json" <<'PY'
import json, sys
med = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
       if b.get("aggregate_name") == "median"}
for key in ("ed25519", "p256"):
    f, k = med[f"floorSign/{key}/real_time"], med[f"korvaneSign/{key}/real_time"]
    print(f"{key}: floor {f/1e3:.1f} µs, korvane {k/1e3:.1f} µs, ratio {k/f:.2f}×")
PY
