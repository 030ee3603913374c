#!/usr/bin/env bash
# `korvane sign --hosts-file` with a P-256 key on a SoftHSM2 token, at 1,000
# and 10,000 hosts, against bench/fleet/token_floor.cc: the same module calls
# (C_SignInit + C_Sign on one session) and the same lines, nothing else; and
# against the same floor with --self-check, which also verifies each
# signature against the token's public key as korvane does. Paired rounds
# (bench/paired.py; RUNS of them, 5 by default): CPU, wall and peak memory
# ratios as min–median–max.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane fleet_token_floor >/dev/null
korvane=${KORVANE:-$PWD/build/default/cmd/korvane/korvane}  # KORVANE: another build to compare
floor=$PWD/build/default/bench/fleet/fleet_token_floor

source bench/pkcs11/softhsm.sh
pairs=()
for n in 1000 10000; do
  python3 -c "import sys
with open('$dir/hosts-$n', 'w') as f: f.writelines(f'web{i:06d}\n' for i in range($n))"
  sign="$korvane sign --yes --key '$uri' --intent service.restart --params '{\"unit\":\"nginx.service\"}' --hosts-file $dir/hosts-$n"
  pairs+=("$n hosts" "$sign" "$floor $n '$module' bench bench-p256 '$dir/pin'"
    "$n hosts, floor self-checks" "$sign" "$floor $n '$module' bench bench-p256 '$dir/pin' --self-check")
done
python3 bench/paired.py "${RUNS:-5}" "${pairs[@]}"
