# Sourced by the token comparisons: a scratch SoftHSM2 token "bench" (PIN
# 1234, in $dir/pin) holding the P-256 key pair "bench-p256"; sets module,
# dir (removed on exit) and uri, the key's reference for korvane.
module=
for m in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  if [[ -r $m ]]; then module=$m; break; fi
done
[[ -n $module ]] || { echo "softhsm2 is not installed (scripts/install-deps)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$dir/tokens" >"$dir/softhsm2.conf"
export SOFTHSM2_CONF=$dir/softhsm2.conf
printf '1234\n' >"$dir/pin"
softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 >/dev/null
pkcs11-tool --module "$module" --token-label bench --login --pin 1234 \
  --keypairgen --key-type EC:prime256v1 --label bench-p256 --id 01 >/dev/null 2>&1
uri="pkcs11:token=bench;object=bench-p256?module-path=$module&pin-source=$dir/pin"
