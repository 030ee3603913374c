#!/usr/bin/env bash
# What loading libcurl on first use saves: `korvane version` as built (it
# never maps libcurl) against the same binary with libcurl mapped at start-up
# the way an eager link would (LD_PRELOAD: the loader maps libcurl and its
# dependencies and runs their initialisers before main). Both go through env
# so the comparison is the preload alone. Medians, one hyperfine run.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane >/dev/null
korvane=$PWD/build/default/cmd/korvane/korvane
curl_so=$(ldconfig -p | awk '/libcurl\.so\.4 .*x86-64/ {print $NF; exit}')
[ -n "$curl_so" ] || { echo "libcurl.so.4 not found" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 30 --runs "${RUNS:-500}" --export-json "$out" \
  -n lazy "env $korvane version" \
  -n eager "env LD_PRELOAD=$curl_so $korvane version" >&2
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1e3 for x in json.load(open(sys.argv[1]))["results"]}
for n, v in r.items():
    print(f"{n:6s} median {v:.3f} ms")
print(f"eager / lazy = {r['eager'] / r['lazy']:.2f} (libcurl at start-up costs {r['eager'] - r['lazy']:.2f} ms)")
PY
