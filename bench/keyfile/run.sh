#!/usr/bin/env bash
# The key file's figures, in one run: Open against one bare scrypt derivation
# (libsodium's and OpenSSL's), the peak memory of Open, and whole-process
# `korvane key show` against the start-up floor.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane startup_floor keyfile_bench keyfile_open >/dev/null
korvane=build/default/cmd/korvane/korvane
floor=build/default/bench/startup/startup_floor
bench=build/default/bench/keyfile

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'pw\npw\n' | "$korvane" key generate --out "$dir/ops.key" --id ops-bench >/dev/null

"$bench/keyfile_bench" --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$dir/bench.json"
python3 - "$dir/bench.json" <<'PY'
import json, sys
rows = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
cpu = {k.split("/")[0]: v["cpu_time"] for k, v in rows.items()}
for name, t in cpu.items():
    print(f"{name:22s} median CPU {t:.1f} ms")
fastest = min(cpu["BM_ScryptLibsodium"], cpu["BM_ScryptOpenSSL"])
print(f"Open / fastest bare scrypt = {cpu['BM_Open'] / fastest:.3f}")
PY

/usr/bin/time -v "$bench/keyfile_open" "$dir/ops.key" pw 2>&1 >/dev/null |
  awk -F: '/Maximum resident/ {printf "peak memory of Open: %.1f MiB\n", $2 / 1024}'

out="$dir/hyperfine.json"
hyperfine -N --warmup 30 --runs 500 --export-json "$out" \
  "$korvane key show --in $dir/ops.key" "$korvane version" "$floor" >&2
python3 - "$out" <<'PY'
import json, sys
med = [x["median"] * 1e3 for x in json.load(open(sys.argv[1]))["results"]]
print(f"key show {med[0]:.3f} ms, version {med[1]:.3f} ms, floor {med[2]:.3f} ms")
print(f"key show / floor   = {med[0] / med[2]:.2f}")
print(f"key show / version = {med[0] / med[1]:.2f}")
PY
