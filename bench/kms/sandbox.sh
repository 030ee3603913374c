# Sourced by the whole-process comparisons against a key store's fake.

# in_sandbox: whether this runs inside the private namespace already.
in_sandbox() { [[ -n ${KORVANE_BENCH_SANDBOX:-} ]]; }

# enter_sandbox SCRIPT ARGS...: runs SCRIPT again inside a fresh network and
# mount namespace (root) in place of this process.
enter_sandbox() { exec unshare -m -n env KORVANE_BENCH_SANDBOX=1 "$@"; }

# serve_fake FAKE HOST NAME: starts FAKE (a kms_*fakeserve binary) on
# 127.0.0.1:443 answering as HOST, with its CA bind-mounted over the system
# bundle; sets dir to the scratch directory the fake wrote into, removed on
# exit once the fake has stopped. NAME is what a failure to start calls it.
serve_fake() {
  local fake=$1 host=$2 name=$3
  mount --make-rprivate /
  ip link set lo up
  dir=$(mktemp -d)
  trap 'exec 3>&-; wait; rm -rf "$dir"' EXIT
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"$dir/hosts"
  mount --bind "$dir/hosts" /etc/hosts
  mkfifo "$dir/hold"
  "$fake" "$dir" <"$dir/hold" &
  exec 3>"$dir/hold"
  for _ in $(seq 100); do [[ -e $dir/ready ]] && break; sleep 0.1; done
  [[ -e $dir/ready ]] || { echo "the fake $name did not start" >&2; exit 1; }
  mount --bind "$dir/ca.pem" /etc/ssl/certs/ca-certificates.crt
}
