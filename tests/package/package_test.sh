#!/usr/bin/env bash
# Builds the Debian package in a configured build directory, checks it with
# lintian, extracts it into a temporary root and runs what it holds from
# there: the binary, a manual page and the completion of each shell. Then
# checks that `cmake --install` installs the same files.
#   tests/package/package_test.sh [build-dir]   (default build/default)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_dir/build/default}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cmake --build "$build" --target korvane >/dev/null
# "korvane <version> (<revision>)"
version=$("$build/cmd/korvane/korvane" version | cut -d' ' -f2)
arch=$(dpkg --print-architecture)
deb="$build/korvane_${version}_${arch}.deb"
rm -f "$deb"
# Under the tightest umask a builder may have: what the package ships must
# not depend on it. CPack's staging tree is made afresh, or directories left
# by an earlier run would decide the modes.
rm -rf "$build/_CPack_Packages"
(cd "$build" && umask 077 && cpack -G DEB >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
[ -f "$deb" ] || fail "cpack made no $deb"
modes=$(dpkg-deb -c "$deb" | awk '
  $1 ~ /^d/ && $1 != "drwxr-xr-x" { print }
  $1 ~ /^-/ && $6 == "./usr/bin/korvane" && $1 != "-rwxr-xr-x" { print }
  $1 ~ /^-/ && $6 != "./usr/bin/korvane" && $1 != "-rw-r--r--" { print }')
[ -z "$modes" ] || fail "modes that depend on the umask: $modes"

# Errors and warnings fail; the information tags are listed and accepted.
lintian -I --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian found errors or warnings"; }

[ "$(dpkg-deb -f "$deb" Recommends)" = "libcurl4, libxml2" ] ||
  fail "libcurl4 and libxml2 are not recommended"
case $(dpkg-deb -f "$deb" Depends) in
  *libcurl*) fail "libcurl is a dependency, not a recommendation" ;;
  *libxml2*) fail "libxml2 is a dependency, not a recommendation" ;;
  *libssl3*) ;;
  *) fail "the dependencies were not computed from the binary" ;;
esac

root=$work/root
dpkg-deb -x "$deb" "$root"
usr=$root/usr

want=$("$build/cmd/korvane/korvane" version)
[ "$("$usr/bin/korvane" version)" = "$want" ] || fail "the extracted binary is not this build"
# Output is captured before it is searched: grep -q stops reading at its
# first match, and under pipefail the writer's broken pipe would fail the
# check at random.
catalogue=$("$usr/bin/korvane" catalogue)
grep -q '^facts\.collect ' <<<"$catalogue" || fail "the extracted catalogue"

page=$(MANPATH=$usr/share/man MANWIDTH=80 man korvane-sign 2>/dev/null | col -b)
grep -q 'korvane-sign . render a job request offline and sign it' <<<"$page" ||
  fail "man korvane-sign does not render from the package: $page"
page=$(MANPATH=$usr/share/man man 5 korvane-trusted-signers 2>/dev/null | col -b)
grep -q '/etc/korvane/trusted-signers' <<<"$page" || fail "man 5 korvane-trusted-signers"

# Each shell finds the script where the package put it, by itself (fish
# only for a command on its PATH).
got=$(XDG_DATA_DIRS=$usr/share bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion korvane || exit 1
  COMP_WORDS=(korvane si); COMP_CWORD=1; _korvane; echo "${COMPREPLY[*]}"')
[ "$got" = "sign sign-template" ] || fail "bash completes korvane si as: $got"
got=$(HOME=$work PATH=$usr/bin:$PATH fish --no-config -c "
  set fish_complete_path $usr/share/fish/vendor_completions.d \$fish_complete_path
  complete -C 'korvane sign --int'" | cut -f1)
[ "$got" = "--intent" ] || fail "fish completes korvane sign --int as: $got"
got=$(HOME=$work zsh -f -c "
  fpath=($usr/share/zsh/vendor-completions \$fpath)
  autoload -U compinit && compinit -u -d $work/zcompdump
  print -r -- \$_comps[korvane]")
[ "$got" = "_korvane" ] || fail "zsh's compinit does not find _korvane: $got"

# cmake --install lays out the same files (the package strips the binary).
cmake --install "$build" --prefix "$work/prefix" >/dev/null
diff <(cd "$usr" && find . -type f | sort) <(cd "$work/prefix" && find . -type f | sort) ||
  fail "cmake --install and the package install different files"

echo "package test: $(basename "$deb") passed; lintian's remarks:" >&2
sed 's/^/  /' "$work/lintian.log" >&2
