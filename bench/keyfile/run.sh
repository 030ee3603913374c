#!/usr/bin/env bash
# The key file's figures, in one run: Open against one bare scrypt derivation
# (libsodium's and OpenSSL's), the peak memory of Open, and whole-process
# `korvane key show` against the start-up floor in paired rounds
# (bench/paired.py; RUNS of them, 100 by default).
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

python3 bench/paired.py "${RUNS:-100}" \
  "key show ÷ start-up floor" "$korvane key show --in $dir/ops.key" "$floor" \
  "key show ÷ korvane version" "$korvane key show --in $dir/ops.key" "$korvane version" |
  grep -v '^{'
