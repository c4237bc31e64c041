#!/usr/bin/env bash
# Builds the Debian package from a finished build directory and checks it the way a user would
# meet it: unpacked into a throw-away root, its program runs, its Depends name the package of every
# shared library the program loads (and apt can satisfy them), its manual page renders without
# warnings, its completion loads, its example unit verifies. Also checks `cmake --install`.
#
# usage: packaging/test_deb.sh BUILD_DIR
set -euo pipefail

BUILD=$(realpath "${1:?usage: test_deb.sh BUILD_DIR}")
WORK=$(mktemp -d /tmp/darorod-deb.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

step "cpack"
# The package goes to a directory of its own so that parallel runs never share one.
if ! (cd "$BUILD" && cpack -G DEB -B "$WORK/out" --config CPackConfig.cmake >"$WORK/cpack.log" 2>&1); then
  cat "$WORK/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$WORK"/out/darorod_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one darorod_*.deb, found: ${debs[*]}"
DEB=${debs[0]}
echo "$(basename "$DEB"): $(du -h "$DEB" | cut -f1)"

step "control fields"
depends=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $depends"
[[ $(dpkg-deb -f "$DEB" Package) == darorod ]] || fail "package name"
[[ $(dpkg-deb -f "$DEB" Architecture) == $(dpkg --print-architecture) ]] || fail "architecture"
# The names in Depends, alternatives included, without version constraints.
depends_names=" $(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]+//g' | grep -v '^$' | tr '\n' ' ') "

step "unpack"
ROOT=$WORK/root
dpkg-deb -x "$DEB" "$ROOT"
BIN=$ROOT/usr/bin/darorod
for f in usr/bin/darorod usr/share/man/man1/darorod.1.gz usr/share/bash-completion/completions/darorod \
  usr/share/doc/darorod/examples/darorod.service usr/share/doc/darorod/examples/darorod.env \
  usr/share/doc/darorod/examples/darorod.yaml; do
  [[ -e $ROOT/$f ]] || fail "the package has no /$f"
done
[[ -x $BIN ]] || fail "/usr/bin/darorod is not executable"
if readelf -S "$BIN" | grep -q '\.debug_info'; then fail "/usr/bin/darorod is not stripped"; fi

step "Depends cover every NEEDED library"
mapfile -t needed < <(objdump -p "$BIN" | awk '$1 == "NEEDED" {print $2}')
((${#needed[@]} > 0)) || fail "no NEEDED entries in $BIN"
ldd_out=$(ldd "$BIN")
# dpkg knows a file under the name its package ships it with (/lib or /usr/lib, real path or
# link), so every spelling is asked for, all in one dpkg call.
declare -A candidates
for lib in "${needed[@]}"; do
  path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" {print $3}' <<<"$ldd_out")
  [[ -z $path ]] && path=$(awk -v lib="$lib" '$1 ~ "/"lib"$" {print $1}' <<<"$ldd_out")
  [[ -n $path ]] || fail "ldd does not resolve $lib"
  real=$(realpath "$path")
  candidates[$lib]="$path $real ${path#/usr} /usr${path#/usr} ${real#/usr} /usr${real#/usr}"
done
owners=$(dpkg -S ${candidates[*]} 2>/dev/null || true)
for lib in "${needed[@]}"; do
  pkg=""
  for candidate in ${candidates[$lib]}; do
    pkg=$(awk -v f="$candidate" '$NF == f {sub(/:.*/, "", $1); print $1; exit}' <<<"$owners")
    [[ -n $pkg ]] && break
  done
  [[ -n $pkg ]] || fail "no Debian package owns $lib (${candidates[$lib]%% *})"
  [[ $depends_names == *" $pkg "* ]] || fail "$lib comes from $pkg, which Depends does not name"
  echo "$lib <- $pkg"
done
# The SSH client is the program's own: no SSH library is loaded or depended on.
if printf '%s\n' "${needed[@]}" | grep -q '^libssh\.so'; then
  fail "the program loads libssh"
fi
if [[ $depends_names == *" libssh-4 "* || $depends_names == *" libssh-gcrypt-4 "* ]]; then
  fail "Depends names libssh, which the program does not load"
fi

step "apt can satisfy Depends"
# A simulation: nothing is installed, and no apt lock is taken from concurrent users.
if ! apt-get -s -o Debug::NoLocking=true install "$DEB" >"$WORK/apt.log" 2>&1; then
  cat "$WORK/apt.log" >&2
  fail "apt-get cannot install the package"
fi

step "the unpacked program runs"
version=$("$BIN" --version 2>&1) || fail "darorod --version exited with $?"
want=$(dpkg-deb -f "$DEB" Version)
[[ $version == "$want" ]] || fail "darorod --version printed '$version', the package is $want"
echo "darorod --version: $version"
"$BIN" help start 2>&1 | grep -q -- '--cloudurl' || fail "darorod help start does not list --cloudurl"

step "manual page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$ROOT/usr/share/man/man1/darorod.1.gz" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warnings: $warnings"
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$ROOT/usr/share/man/man1/darorod.1.gz" || fail "mandoc lint"
fi

step "bash completion"
bash --norc --noprofile -c 'source "$1" && complete -p darorod' bash \
  "$ROOT/usr/share/bash-completion/completions/darorod" | grep -q '_darorod' || fail "completion not registered"

if command -v systemd-analyze >/dev/null; then
  step "example systemd unit"
  # Verified with ExecStart pointing at the unpacked program, the manual page found in the root.
  mkdir -p "$WORK/unit"
  sed "s|/usr/bin/darorod|$BIN|" "$ROOT/usr/share/doc/darorod/examples/darorod.service" >"$WORK/unit/darorod.service"
  out=$(cd "$WORK/unit" && MANPATH=$ROOT/usr/share/man systemd-analyze verify ./darorod.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
  grep -q '^EnvironmentFile=' "$WORK/unit/darorod.service" || fail "the unit reads no environment file"
  if grep -E '^ExecStart=.*(-s|--securitytoken)' "$WORK/unit/darorod.service"; then
    fail "the unit puts the token on the command line"
  fi
fi

step "cmake --install"
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
for f in bin/darorod share/man/man1/darorod.1.gz share/bash-completion/completions/darorod; do
  [[ -e $WORK/prefix/$f ]] || fail "cmake --install did not install $f"
done

echo "PASS: $(basename "$DEB")"
