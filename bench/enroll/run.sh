#!/usr/bin/env bash
# One enrolment (no template) against the loopback fake control plane, next
# to a floor: curl making the same single POST over the same TLS version and
# suite, followed by the same number of fsyncs (one process doing them all).
# Paired rounds (bench/paired.py; RUNS of them, 20 by default): ratios as
# min–median–max. Needs root: it runs in a private network namespace, so
# the fake's loopback is nobody else's.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${1:-}" != inside ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target korvane >/dev/null
  exec unshare -n "$0" inside
fi
ip link set lo up
korvane=$PWD/build/default/cmd/korvane/korvane
fake=$PWD/tests/e2e/fake_control_plane.py
# State on a real disk, so the fsyncs cost what they cost.
work=$(mktemp -d /var/tmp/korvane-enroll-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/fake" "$work/floor"
mkfifo "$work/hold"
python3 "$fake" "$work/fake" <"$work/hold" 2>"$work/fake.log" &
exec 3>"$work/hold"
until [ -s "$work/fake/port" ]; do sleep 0.1; done
server=https://127.0.0.1:$(cat "$work/fake/port")
enrol="$korvane enroll --server $server --token ok --ca $work/fake/ca.pem --state-dir $work/state"
$enrol >/dev/null 2>&1 # the salt exists from here on, as on a host enrolling again
# The floor posts exactly the body korvane sent, so the fake issues a
# certificate for it just the same.
python3 -c 'import json,sys; print(json.dumps(json.loads(open(sys.argv[1]).readlines()[-1])["body"], separators=(",",":")), end="")' \
  "$work/fake/requests.jsonl" >"$work/body.json"
f=$work/floor
floor="sh -c 'curl -sS --http1.1 --cacert $work/fake/ca.pem -H \"User-Agent: korvane-agent/x\" \
  -H \"Accept: application/json\" -H \"Content-Type: application/json\" --data-binary @$work/body.json \
  -o $f/response $server/agent/v1/enroll && cp $f/response $f/a && cp $f/response $f/b \
  && cp $f/response $f/c && cp $f/response $f/d && sync $f/a $f/b $f/c $f/d $f $f $f $f'"
# Writes of a repeated enrolment: agent.pem.prev, agent.pem, ca.crt,
# agent.json, each a file fsync and a directory fsync.
python3 "$PWD/bench/paired.py" "${RUNS:-20}" "korvane enroll ÷ curl + 8 fsyncs" "$enrol" "$floor" |
  grep -v '^{'
