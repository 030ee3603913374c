#!/usr/bin/env bash
# `korvane key show` and `korvane sign --yes` with a P-256 key on a SoftHSM2
# token, each against the floor program making the same module calls
# directly (`show` stops after reading the public key). `korvane version`
# and `pkcs11_floor start` run alongside so each side's start-up can be taken
# out. Paired rounds (bench/paired.py; RUNS of them, 40 by default): CPU,
# wall and peak memory ratios as min–median–max; then instruction counts
# (callgrind).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane pkcs11_floor >/dev/null
korvane=$PWD/build/default/cmd/korvane/korvane
floor=$PWD/build/default/bench/pkcs11/pkcs11_floor

source bench/pkcs11/softhsm.sh
floor_args="'$module' bench bench-p256 '$dir/pin'"
for c in "$korvane key show --in '$uri'" "$floor show $floor_args"; do
  eval "$c" >/dev/null || { echo "failed: $c" >&2; exit 1; }
done
python3 bench/paired.py "${RUNS:-40}" \
  "key show" "$korvane key show --in '$uri'" "$floor show $floor_args" \
  "sign --yes" "$korvane sign --yes --key '$uri' --host web01 --intent host.reboot" \
  "$floor sign $floor_args" \
  "version / floor start" "$korvane version" "$floor start $floor_args" | grep -v '^{'

commands=(
  "$korvane key show --in '$uri'"
  "$floor show $floor_args"
  "$korvane sign --yes --key '$uri' --host web01 --intent host.reboot"
  "$floor sign $floor_args"
  "$korvane version"
  "$floor start $floor_args"
)
names=("korvane key show" "floor show" "korvane sign --yes" "floor sign" "korvane version"
  "floor start")

# Wall-clock medians move a lot on a shared machine; instruction counts
# (user space only) do not.
if command -v valgrind >/dev/null; then
  for i in "${!commands[@]}"; do
    n=$(eval "valgrind --tool=callgrind --callgrind-out-file=/dev/null ${commands[$i]}" 2>&1 \
      >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    echo "$n"
  done >"$dir/instructions"
  python3 - "$dir/instructions" "${names[@]}" <<'PY'
import sys
n = [int(x) for x in open(sys.argv[1]).read().split()]
names = sys.argv[2:]
for name, c in zip(names, n):
    print(f"{name:20s} {c:>12,} instructions")
print(f"key show / floor show = {n[0] / n[1]:.3f} (less start-up {(n[0] - n[4]) / (n[1] - n[5]):.3f})")
print(f"sign / floor sign     = {n[2] / n[3]:.3f} (less start-up {(n[2] - n[4]) / (n[3] - n[5]):.3f})")
PY
fi
