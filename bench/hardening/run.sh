#!/usr/bin/env bash
# What the hardening flags cost: `korvane version` start-up and `korvane sign`
# built with them (build/default) and without them (KORVANE_HARDEN=OFF, in
# build/noharden or $NOHARDEN_BUILD), each against its own floor, in one
# hyperfine run; start-up also in callgrind instructions, which do not move
# with the machine's load.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane startup_floor sign_floor >/dev/null
soft=${NOHARDEN_BUILD:-$PWD/build/noharden}
cmake -S . -B "$soft" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_HARDEN=OFF >/dev/null
cmake --build "$soft" --target korvane startup_floor sign_floor >/dev/null

hard=$PWD/build/default
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

hyperfine -N --warmup 50 --runs 500 --export-json "$dir/startup.json" \
  "$hard/cmd/korvane/korvane version" "$hard/bench/startup/startup_floor" \
  "$soft/cmd/korvane/korvane version" "$soft/bench/startup/startup_floor" >&2

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
ih=$(instructions "$hard/cmd/korvane/korvane" version)
is=$(instructions "$soft/cmd/korvane/korvane" version)

cd "$dir"
printf 'bench passphrase\nbench passphrase\n' |
  "$hard/cmd/korvane/korvane" key generate --out ops.key --id ops >/dev/null
printf 'bench passphrase\n' >pass
sign="sign --yes --key ops.key --host web01 --intent host.reboot <pass >/dev/null 2>&1"
hyperfine --warmup 3 --runs 30 --export-json "$dir/sign.json" \
  "$hard/cmd/korvane/korvane $sign" "$soft/cmd/korvane/korvane $sign" \
  "$hard/bench/sign/sign_floor >/dev/null" "$soft/bench/sign/sign_floor >/dev/null" >&2

python3 - "$dir/startup.json" "$dir/sign.json" "$ih" "$is" <<'PY'
import json, sys
def medians(path):
    return [r["median"] * 1e3 for r in json.load(open(path))["results"]]
vh, fh, vs, fs = medians(sys.argv[1])
sh, ss, gh, gs = medians(sys.argv[2])
ih, i_s = int(sys.argv[3]), int(sys.argv[4])
print(f"version hardened {vh:.2f} ms, floor {fh:.2f} ms: ratio {vh/fh:.2f}")
print(f"version plain    {vs:.2f} ms, floor {fs:.2f} ms: ratio {vs/fs:.2f}")
print(f"version hardened / plain: {vh/vs:.3f}; instructions {ih:,} / {i_s:,} = {ih/i_s:.3f}")
print(f"sign hardened {sh:.1f} ms, floor {gh:.1f} ms: ratio {sh/gh:.3f}")
print(f"sign plain    {ss:.1f} ms, floor {gs:.1f} ms: ratio {ss/gs:.3f}")
print(f"sign hardened / plain: {sh/ss:.3f}")
PY
