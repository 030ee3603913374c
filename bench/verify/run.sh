#!/usr/bin/env bash
# `korvane verify` of 10,000 and 100,000 signed job requests, all Ed25519 or
# all P-256, against a trusted-signers file of 100 keys, each against its
# floor (bench/verify/floor.cc): the same signatures checked over the same
# payload bytes by libsodium or OpenSSL, and nothing else. Paired rounds
# (bench/paired.py; RUNS of them, 5 by default): CPU time, wall time and
# peak memory, each ratio taken inside its round, given as min–median–max.
# KORVANE=path measures another build; BEFORE=path one more in the same
# rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane verify_gen verify_floor >/dev/null
korvane=${KORVANE:-$PWD/build/default/cmd/korvane/korvane}
gen=$PWD/build/default/bench/verify/verify_gen
floor=$PWD/build/default/bench/verify/verify_floor

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$gen" "$dir"
pairs=()
for n in 10k 100k; do
  for kind in ed25519 p256; do
    for who in korvane ${BEFORE:+before}; do
      bin=$korvane
      [[ $who == before ]] && bin=$BEFORE
      pairs+=("$who $kind $n"
        "$bin verify --at 2030-01-01T00:00:00Z --signers $dir/trusted-signers --in $dir/$kind-$n.jsonl"
        "$floor $dir/floor-keys $dir/$kind-$n.jsonl.floor")
    done
  done
done
python3 bench/paired.py "${RUNS:-5}" "${pairs[@]}" | grep -v '^{'
