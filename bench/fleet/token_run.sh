#!/usr/bin/env bash
# `korvane sign --hosts-file` with a P-256 key on a SoftHSM2 token, at
# 1,000, 10,000 and 100,000 hosts (SIZES), against bench/fleet/token_floor.cc:
# the same module calls (C_SignInit + C_Sign on one session) and the same
# lines, nothing else; and against the same floor with --self-check, which
# also verifies each signature against the token's public key as korvane
# does. Paired rounds (bench/paired.py; RUNS of them, 5 by default): CPU,
# wall and peak memory ratios as min–median–max; then the cost of each host
# beyond the first (bench/perhost.py). KORVANE=path measures another build;
# BEFORE=path one more in the same rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane fleet_token_floor >/dev/null
korvane=${KORVANE:-$PWD/build/default/cmd/korvane/korvane}
floor=$PWD/build/default/bench/fleet/fleet_token_floor
root=$PWD

source bench/pkcs11/softhsm.sh
read -ra sizes <<<"${SIZES:-1000 10000 100000}"
pairs=()
for n in "${sizes[@]}"; do
  python3 -c "
with open('$dir/hosts-$n', 'w') as f: f.writelines(f'web{i:06d}\n' for i in range($n))"
  bare="$floor $n '$module' bench bench-p256 '$dir/pin'"
  for who in korvane ${BEFORE:+before}; do
    bin=$korvane
    [[ $who == before ]] && bin=$BEFORE
    sign="$bin sign --yes --key '$uri' --intent service.restart --params '{\"unit\":\"nginx.service\"}' --hosts-file $dir/hosts-$n"
    pairs+=("$who $n hosts" "$sign" "$bare" "$who $n hosts, floor self-checks" "$sign" "$bare --self-check")
  done
done
python3 bench/paired.py "${RUNS:-5}" "${pairs[@]}" >"$dir/results"
grep -v '^{' "$dir/results"
python3 "$root/bench/perhost.py" "$dir/results"
