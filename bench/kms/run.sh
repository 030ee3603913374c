#!/usr/bin/env bash
# `korvane key show awskms:…` with credentials in the environment against a
# floor of curl sending the same single HTTPS GetPublicKey request, signed
# ahead of time. Both reach the fake AWS KMS of the tests on 127.0.0.1:443
# as kms.eu-central-1.amazonaws.com, inside a private network and mount
# namespace (root): nothing leaves the machine. Paired rounds
# (bench/paired.py; RUNS of them, 40 by default): ratios as min–median–max.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$0")/../.."
source bench/kms/sandbox.sh
if ! in_sandbox; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target korvane kms_fakeserve >/dev/null
  enter_sandbox "$script" "$@"
fi

korvane=$PWD/build/default/cmd/korvane/korvane
serve_fake build/default/bench/kms/kms_fakeserve kms.eu-central-1.amazonaws.com "KMS"

mkdir "$dir/home"
export HOME=$dir/home AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret
commands=(
  "$korvane key show --in awskms:$(cat "$dir/arn")#ops-kms-1"
  "curl -K $dir/curl.conf -o /dev/null"
  "$korvane version"
)
names=("korvane key show" "curl, presigned" "korvane version")
for c in "${commands[@]}"; do
  $c >/dev/null || { echo "failed: $c" >&2; exit 1; }
done
python3 "$PWD/bench/paired.py" "${RUNS:-40}" \
  "key show ÷ curl, presigned" "${commands[0]}" "${commands[1]}" \
  "version ÷ curl, presigned" "${commands[2]}" "${commands[1]}" | grep -v '^{'
