#!/usr/bin/env bash
# `korvane sign --hosts-file` over 500 hosts with an Ed25519 key in AWS KMS
# and --parallel 8 (credentials in the environment), against a floor of curl
# sending the same 500 Sign requests, signed ahead of time by
# `kms_fakeserve --presign`, with keep-alive over 8 connections
# (--parallel-max 8). Both reach the fake AWS KMS of the tests on
# 127.0.0.1:443 as kms.eu-central-1.amazonaws.com, inside a private network
# and mount namespace (root): nothing leaves the machine. Medians of wall
# time and means of CPU time (korvane's and curl's; the fake's is not
# counted) from one hyperfine run.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$0")/../.."
source bench/kms/sandbox.sh
if ! in_sandbox; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target korvane kms_fakeserve >/dev/null
  enter_sandbox "$script" "$@"
fi

root=$PWD
korvane=$root/build/default/cmd/korvane/korvane
serve_fake build/default/bench/kms/kms_fakeserve kms.eu-central-1.amazonaws.com "KMS"

mkdir "$dir/home"
export HOME=$dir/home AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret
cd "$dir"
python3 -c 'import sys
with open("hosts-500", "w") as f:
    f.writelines(f"web{i:06d}\n" for i in range(500))'
arn=$(cat arn)
sign="$korvane sign --yes --key awskms:$arn#ops-kms-1 --intent service.restart --params '{\"unit\":\"nginx.service\"}' --hosts-file hosts-500"
# The same payloads korvane sends, rebuilt from one run's output.
sh -c "$sign --parallel 8" >signed.jsonl 2>/dev/null
python3 "$root/tests/e2e/verify_signed.py" --payloads signed.jsonl >payloads
"$root/build/default/bench/kms/kms_fakeserve" --presign "$arn" <payloads >sign.conf

commands=(
  "$sign --parallel 8"
  "curl --parallel --parallel-max 8 -K sign.conf"
  "$sign --parallel 1"
)
names=("korvane, --parallel 8" "curl, 8 connections" "korvane, --parallel 1")
for c in "${commands[@]}"; do
  sh -c "$c" >/dev/null 2>&1 || { echo "failed: $c" >&2; exit 1; }
done
hyperfine -N --warmup 2 --runs "${RUNS:-20}" --export-json bench.json "${commands[@]}" >&2

python3 - bench.json "${names[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
names = sys.argv[2:]
med = [r["median"] * 1e3 for r in results]
cpu = [(r["user"] + r["system"]) * 1e3 for r in results]
for n, m, c in zip(names, med, cpu):
    print(f"{n:24s} wall {m:8.1f} ms  cpu {c:8.1f} ms")
print(f"korvane --parallel 8 / curl: wall {med[0]/med[1]:.2f}  cpu {cpu[0]/cpu[1]:.2f}")
print(f"--parallel 1 / --parallel 8: wall {med[2]/med[0]:.2f}")
PY
