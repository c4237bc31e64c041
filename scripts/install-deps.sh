#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: packages already present are skipped by apt-get; safe to run again.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  libssl-dev libcurl4-openssl-dev libboost-dev libcli11-dev
  nlohmann-json3-dev libre2-dev libfmt-dev duktape-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  dpkg-dev  # dpkg-shlibdeps: the .deb's Depends
)
TEST_PACKAGES=(
  python3 python3-pytest python3-pytest-xdist python3-asyncssh python3-cryptography
  openssh-server openssh-client dropbear-bin stunnel4 squid tinyproxy apache2-utils
  krb5-kdc krb5-admin-server krb5-user  # a throwaway realm for the Negotiate proxy tests
  curl socat openssl procps iproute2 coreutils openjdk-17-jdk-headless
  man-db groff-base mandoc systemd  # packaging checks: man page lint, unit verification
  # and promtool, taken from the prometheus package by install_promtool below
)
BENCH_PACKAGES=(nginx-light wrk iperf3 linux-perf  # linux-perf: profiling the data path by hand
  vde-wirefilter)  # bench/wan.sh: the delaying link between two network namespaces

wanted=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
[[ "${WITH_BENCH:-0}" == 1 ]] && wanted+=("${BENCH_PACKAGES[@]}")

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"

# promtool (checks the /metrics exposition in the end-to-end tests) comes from Debian's prometheus
# package, which is mostly the server (19 MB download, 96 MB installed, a system user and a
# service). Only its promtool binary is taken out of the package: no server, user or service.
install_promtool() {
  [[ -x /usr/local/bin/promtool ]] && return 0
  local dir
  dir=$(mktemp -d)
  chmod 755 "$dir"  # apt downloads as its own user
  (cd "$dir" && apt-get download -qq prometheus)
  dpkg-deb --fsys-tarfile "$dir"/prometheus_*.deb | tar -x -C "$dir" ./usr/bin/promtool
  $SUDO install -m 0755 "$dir/usr/bin/promtool" /usr/local/bin/promtool
  rm -rf "$dir"
  echo "install-deps: installed promtool from Debian's prometheus package"
}

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  install_promtool
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# Package services (sshd, squid, tinyproxy, nginx) must not start on install: tests run their own.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
install_promtool
