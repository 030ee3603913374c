#!/usr/bin/env bash
# `korvane sign --hosts-file` with an Ed25519 key file against its floor
# (bench/fleet/floor.cc: one scrypt, then per host the random bits, payload,
# libsodium signature and JSON line, nothing else) at 1,000, 10,000 and
# 100,000 hosts, in paired rounds (bench/paired.py; RUNS of them, 5 by
# default): CPU, wall and peak memory ratios as min–median–max. Then the
# cost of each host beyond the first (bench/perhost.py): per round,
# korvane's CPU difference between two sizes over the floor's.
# KORVANE=path measures another build; BEFORE=path measures one more build
# against the same floor in the same rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane fleet_floor >/dev/null
korvane=${KORVANE:-$PWD/build/default/cmd/korvane/korvane}
floor=$PWD/build/default/bench/fleet/fleet_floor
root=$PWD

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'bench passphrase\nbench passphrase\n' | "$korvane" key generate --out ops.key --id ops >/dev/null
printf 'bench passphrase\n' >pass
read -ra sizes <<<"${SIZES:-1000 10000 100000}"
pairs=()
for n in "${sizes[@]}"; do
  python3 -c "
with open('hosts-$n', 'w') as f: f.writelines(f'web{i:06d}\n' for i in range($n))"
  for who in korvane ${BEFORE:+before}; do
    bin=$korvane
    [[ $who == before ]] && bin=$BEFORE
    pairs+=("$who $n hosts" "$bin sign --yes --key $dir/ops.key --passphrase-file $dir/pass \
--intent service.restart --params '{\"unit\":\"nginx.service\"}' --hosts-file $dir/hosts-$n" \
      "$floor $n")
  done
done
python3 "$root/bench/paired.py" "${RUNS:-5}" "${pairs[@]}" >results
grep -v '^{' results
python3 "$root/bench/perhost.py" results
