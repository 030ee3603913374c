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
# The fake's CA, which issues the hosts' certificates, and its server
# certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=bench control plane CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$work/ca.key" -out "$work/fake/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/fake/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
python3 "$fake" "$work/fake" "$work/fake/ca.pem" "$work/ca.key" "$work/server.pem" \
  "$work/server.key" <"$work/hold" 2>"$work/fake.log" &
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
