#!/usr/bin/env bash
# Whole-process start-up: `korvane version` against a floor program linking
# the same shared libraries, `openssl version` and /bin/true. Medians, one run.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane startup_floor >/dev/null
korvane=build/default/cmd/korvane/korvane
floor=build/default/bench/startup/startup_floor

libs() { ldd "$1" | awk '{print $1}' | sort; }
if ! diff <(libs "$korvane") <(libs "$floor") >/dev/null; then
  echo "the floor links other libraries than korvane:" >&2
  diff <(libs "$korvane") <(libs "$floor") >&2 || true
  exit 1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 50 --runs 1000 --export-json "$out" \
  "$korvane version" "$floor" "openssl version" "/bin/true" >&2
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
med = {x["command"].split("/")[-1]: x["median"] * 1e3 for x in r}
names = list(med)
k, floor = names[0], names[1]
for n in names:
    print(f"{n:28s} median {med[n]:.3f} ms")
print(f"korvane version / floor          = {med[k]/med[floor]:.2f}")
print(f"korvane version / openssl version = {med[k]/med['openssl version']:.2f}")
print(f"korvane version / /bin/true       = {med[k]/med['true']:.2f}")
PY
