#!/usr/bin/env bash
# Whole-process comparison on the benchmark documents: `jq -S -c .` (what a
# user would otherwise reach for to sort and compact JSON) against
# canonical_cli (Normalize in a minimal driver). Paired rounds
# (bench/paired.py; RUNS of them, 20 by default): here "ours" is jq, so the
# ratios are jq's time over canonical_cli's, min–median–max.
#   bench/canonical/compare.sh        (KORVANE_BENCH_DIR: another build dir)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${KORVANE_BENCH_DIR:-build/default}"
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" --target canonical_bench canonical_cli >/dev/null
bench="$dir/bench/canonical/canonical_bench"
cli="$dir/bench/canonical/canonical_cli"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --write-documents "$tmp"

pairs=()
for doc in template nested; do
  file="$tmp/$doc.json"
  # Both must read the document; jq's output differs (it rewrites numbers).
  "$cli" "$file" >/dev/null
  jq -S -c . "$file" >/dev/null
  pairs+=("$doc ($(stat -c %s "$file") bytes): jq ÷ canonical_cli" "jq -S -c . $file" "$cli $file")
done
python3 bench/paired.py "${RUNS:-20}" "${pairs[@]}" | grep -v '^{'
