#!/usr/bin/env bash
# What loading libcurl on first use saves: `korvane version` as built (it
# never maps libcurl) against the same binary with libcurl mapped at start-up
# the way an eager link would (LD_PRELOAD: the loader maps libcurl and its
# dependencies and runs their initialisers before main). Both go through env
# so the comparison is the preload alone. Paired rounds (bench/paired.py;
# RUNS of them, 100 by default): ratios as min–median–max.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target korvane >/dev/null
korvane=$PWD/build/default/cmd/korvane/korvane
curl_so=$(ldconfig -p | awk '/libcurl\.so\.4 .*x86-64/ {print $NF; exit}')
[ -n "$curl_so" ] || { echo "libcurl.so.4 not found" >&2; exit 1; }

python3 bench/paired.py "${RUNS:-100}" \
  "libcurl mapped at start-up ÷ as built" "env LD_PRELOAD=$curl_so $korvane version" \
  "env $korvane version" | grep -v '^{'
