#!/usr/bin/env bash
# `korvane sign --yes` with an Ed25519 key file and the passphrase piped,
# against its floor (one scrypt derivation and one Ed25519 signature), and
# against the signing tools an operator might otherwise reach for. Medians
# from one hyperfine run; peak memory from /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane sign_floor >/dev/null
korvane=$PWD/build/default/cmd/korvane/korvane
floor=$PWD/build/default/bench/sign/sign_floor

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'bench passphrase\nbench passphrase\n' | "$korvane" key generate --out ops.key --id ops >/dev/null
printf 'bench passphrase\n' >pass
echo "payload to sign" >msg
ssh-keygen -q -t ed25519 -N 'bench passphrase' -f ssh_key
cat >ask <<'SH'
#!/bin/sh
echo 'bench passphrase'
SH
chmod +x ask

commands=(
  "$korvane sign --yes --key ops.key --host web01 --intent service.restart --params '{\"unit\":\"nginx.service\"}' <pass >/dev/null 2>&1"
  "$floor >/dev/null"
  "SSH_ASKPASS=./ask SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ssh-keygen -Y sign -f ssh_key -n file msg </dev/null >/dev/null 2>&1; rm -f msg.sig"
)
names=("korvane sign --yes" "floor" "ssh-keygen -Y sign")
hyperfine --warmup 3 --runs 30 --export-json bench.json "${commands[@]}" >&2

peak() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1; }
python3 - bench.json "$(peak "${commands[0]}")" "${names[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
peak_kib = int(sys.argv[2])
names = sys.argv[3:]
med = [r["median"] * 1e3 for r in results]
for name, m in zip(names, med):
    print(f"{name:24s} median {m:8.1f} ms   korvane/it = {med[0]/m:.2f}")
print(f"peak memory of korvane sign: {peak_kib/1024:.1f} MiB")
PY
