#!/usr/bin/env bash
# Runs a command the way a stock Debian or Ubuntu machine resolves names: /etc/hosts holds only
#   127.0.0.1  localhost
#   ::1        localhost ip6-localhost ip6-loopback
# so "localhost" resolves to ::1 first. The hosts file is bind-mounted in a private mount
# namespace, so the machine's own file is never touched. Where the machine allows no such
# namespace (no CAP_SYS_ADMIN, say), the command runs as it is and a line says so.
#
#   scripts/stock-hosts.sh COMMAND [ARGS...]
set -euo pipefail

if [[ ${DAROROD_STOCK_HOSTS:-} == active ]]; then
  exec "$@"
fi

hosts=$(mktemp /tmp/darorod-stock-hosts.XXXXXX)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$hosts"
chmod 644 "$hosts"

if ! ip -6 addr show dev lo 2>/dev/null | grep -q 'inet6 ::1/128'; then
  echo "stock-hosts: note: no IPv6 loopback address (::1) on this machine; users' machines have one" >&2
fi

# The inner shell checks that the mount took and that "localhost" now resolves to ::1 first.
inner='mount --bind "$0" /etc/hosts && [[ $(getent ahosts localhost | head -n 1 | cut -d" " -f1) == ::1 ]]'
if unshare -m --propagation private bash -c "$inner" "$hosts" 2>/dev/null; then
  echo "stock-hosts: running with a stock /etc/hosts (localhost -> ::1 first, then 127.0.0.1)"
  status=0
  DAROROD_STOCK_HOSTS=active unshare -m --propagation private \
    bash -c "$inner"' && shift && exec "$@"' "$hosts" _ "$@" || status=$?
  exit "$status"
fi
echo "stock-hosts: NOTE: cannot run in a private mount namespace here (unshare -m failed);" \
  "running with this machine's own /etc/hosts:" >&2
sed 's/^/stock-hosts:   /' /etc/hosts >&2
DAROROD_STOCK_HOSTS=unavailable "$@"
