#!/usr/bin/env bash
# `korvane sign --hosts-file` over 1,000, 10,000 and 100,000 hosts (SIZES)
# with an Ed25519 key in AWS KMS and --parallel 8 (credentials in the
# environment), against a floor of curl sending the same Sign requests,
# signed ahead of time by `kms_fakeserve --presign`, with keep-alive over 8
# connections (--parallel-max 8). Both reach the fake AWS KMS of the tests on
# 127.0.0.1:443 as kms.eu-central-1.amazonaws.com, inside a private network
# and mount namespace (root): nothing leaves the machine. Paired rounds
# (bench/paired.py; RUNS of them, 5 by default): CPU time (korvane's and
# curl's; the fake's is not counted), wall time and peak memory, each ratio
# as min–median–max; then the cost of each host beyond the first
# (bench/perhost.py). KORVANE=path measures another build; BEFORE=path one
# more in the same rounds.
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
korvane=${KORVANE:-$root/build/default/cmd/korvane/korvane}
serve_fake build/default/bench/kms/kms_fakeserve kms.eu-central-1.amazonaws.com "KMS"

mkdir "$dir/home"
export HOME=$dir/home AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret
cd "$dir"
arn=$(cat arn)
pairs=()
read -ra sizes <<<"${SIZES:-1000 10000 100000}"
for n in "${sizes[@]}"; do
  python3 -c "import sys
with open('hosts-$n', 'w') as f:
    f.writelines(f'web{i:06d}\\n' for i in range($n))"
  sign() {
    echo "$1 sign --yes --key awskms:$arn#ops-kms-1 --intent service.restart --params '{\"unit\":\"nginx.service\"}' --hosts-file hosts-$n --parallel 8"
  }
  # The same payloads korvane sends, rebuilt from one run's output.
  sh -c "$(sign "$korvane")" >signed-$n.jsonl 2>/dev/null
  python3 "$root/tests/e2e/verify_signed.py" --payloads signed-$n.jsonl >payloads-$n
  "$root/build/default/bench/kms/kms_fakeserve" --presign "$arn" <payloads-$n >sign-$n.conf
  pairs+=("korvane $n hosts" "$(sign "$korvane")" "curl --parallel --parallel-max 8 -K sign-$n.conf")
  if [[ -n ${BEFORE:-} ]]; then
    pairs+=("before $n hosts" "$(sign "$BEFORE")" "curl --parallel --parallel-max 8 -K sign-$n.conf")
  fi
done
python3 "$root/bench/paired.py" "${RUNS:-5}" "${pairs[@]}" >results
grep -v '^{' results
python3 "$root/bench/perhost.py" results
