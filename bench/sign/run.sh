#!/usr/bin/env bash
# `korvane sign --yes` with an Ed25519 key file and its passphrase from a
# file, against its floor (one scrypt derivation and one Ed25519 signature),
# and `ssh-keygen -Y sign` with a passphrase-protected Ed25519 key against
# the same floor. Paired rounds (bench/paired.py; RUNS of them, 20 by
# default): CPU, wall and peak memory ratios as min–median–max.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane sign_floor >/dev/null
korvane=$PWD/build/default/cmd/korvane/korvane
floor=$PWD/build/default/bench/sign/sign_floor
root=$PWD

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'bench passphrase\nbench passphrase\n' | "$korvane" key generate --out ops.key --id ops >/dev/null
printf 'bench passphrase\n' >pass
echo "payload to sign" >msg
ssh-keygen -q -t ed25519 -N 'bench passphrase' -f ssh_key
printf '#!/bin/sh\necho "bench passphrase"\n' >ask
chmod +x ask

python3 "$root/bench/paired.py" "${RUNS:-20}" \
  "korvane sign --yes" "$korvane sign --yes --key $dir/ops.key --passphrase-file $dir/pass \
--host web01 --intent service.restart --params '{\"unit\":\"nginx.service\"}'" "$floor" \
  "ssh-keygen -Y sign" "env SSH_ASKPASS=$dir/ask SSH_ASKPASS_REQUIRE=force DISPLAY=:0 \
ssh-keygen -Y sign -f $dir/ssh_key -n file -" "$floor" | grep -v '^{'
