#!/usr/bin/env bash
# `korvane sign --yes --key gcpkms:…` with a service-account file (two
# self-signed tokens, the public key and the signature) against a floor of
# curl making the same two HTTPS requests with a token obtained ahead of
# time. Both reach the fake Cloud KMS of the tests on 127.0.0.1:443 as
# cloudkms.googleapis.com, inside a private network and mount namespace
# (root): nothing leaves the machine. Paired rounds (bench/paired.py; RUNS
# of them, 30 by default): ratios as min–median–max; the in-process figures (CRC-32C, one token) come from kms_cloud_bench.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$0")/../.."
source bench/kms/sandbox.sh
if ! in_sandbox; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target korvane kms_gcp_fakeserve kms_cloud_bench >/dev/null
  build/default/bench/kms/kms_cloud_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 | grep -E 'Benchmark|median' >&2
  enter_sandbox "$script" "$@"
fi

korvane=$PWD/build/default/cmd/korvane/korvane
serve_fake build/default/bench/kms/kms_gcp_fakeserve cloudkms.googleapis.com "Cloud KMS"

mkdir "$dir/home"
export HOME=$dir/home GOOGLE_APPLICATION_CREDENTIALS=$dir/sa.json
ref="gcpkms:$(cat "$dir/version")#ops-kms-1"
commands=(
  "$korvane sign --yes --key $ref --host web01 --intent service.restart --params '{\"unit\":\"nginx.service\"}'"
  "curl -K $dir/curl.conf -o /dev/null -o /dev/null"
  "$korvane version"
)
names=("korvane sign" "curl, two requests" "korvane version")
for c in "${commands[@]}"; do
  bash -c "$c" >/dev/null 2>&1 || { echo "failed: $c" >&2; exit 1; }
done
python3 "$PWD/bench/paired.py" "${RUNS:-30}" \
  "sign ÷ curl, two requests" "${commands[0]}" "${commands[1]}" \
  "version ÷ curl, two requests" "${commands[2]}" "${commands[1]}" | grep -v '^{'
