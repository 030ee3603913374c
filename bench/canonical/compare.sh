#!/usr/bin/env bash
# Whole-process comparison on the benchmark documents: `jq -S -c .` (what a
# user would otherwise reach for to sort and compact JSON) against
# canonical_cli (Normalize in a minimal driver). Means, one run.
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

for doc in template nested; do
  file="$tmp/$doc.json"
  # Both must read the document; jq's output differs (it rewrites numbers).
  "$cli" "$file" >/dev/null
  jq -S -c . "$file" >/dev/null
  hyperfine -N --warmup 5 --min-runs 30 --export-json "$tmp/$doc.result.json" \
    -n "jq -S -c . $doc.json" "jq -S -c . $file" \
    -n "canonical_cli $doc.json" "$cli $file" >&2
  python3 - "$tmp/$doc.result.json" "$doc" "$(stat -c %s "$file")" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[3])
jq, cli = r[0]["mean"], r[1]["mean"]
print(f"{sys.argv[2]} ({size} bytes): jq {jq*1e3:.2f} ms, canonical_cli {cli*1e3:.2f} ms, "
      f"jq / canonical_cli = {jq/cli:.1f}x")
PY
done
