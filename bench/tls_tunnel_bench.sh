#!/bin/bash
# Moves 1 GiB (BENCH_MB to change) through one TLS tunnel to a local TLS sink that demands a client
# certificate, and the same hop through socat and stunnel4, in both directions; prints MB/s side by
# side. Everything runs on 127.0.0.1.
# Usage: bench/tls_tunnel_bench.sh [BUILD_DIR]   (builds the tls_tunnel_bench target there)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
mb=${BENCH_MB:-1024}
bytes=$((mb * 1024 * 1024))

# An existing build directory is used as configured (RelWithDebInfo is optimised enough).
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAROROD_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target tls_tunnel_bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

bash "$root/tlstunnel/tests/tunnel_fixtures.sh" "$work"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Looks for the listening socket instead of connecting, so no probe travels through a hop.
wait_port() {
  for _ in $(seq 200); do
    [[ -n $(ss -Hltn "sport = :$1") ]] && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}
start() { "$@" >"$work/peer-$(basename "$1")-$(date +%s%N).log" 2>&1 & pids+=($!); }

tls_server_opts="cert=$work/node.pem,key=$work/node.key,cafile=$work/lab-ca.pem,verify=1"
# Upload sink: counts what arrives, one line per connection. Download source: sends zeros until the
# client has enough.
sink=$(free_port)
: >"$work/received"
start socat -u "OPENSSL-LISTEN:$sink,reuseaddr,fork,bind=127.0.0.1,$tls_server_opts" \
  "SYSTEM:wc -c >>$work/received"
source=$(free_port)
start socat -u OPEN:/dev/zero "OPENSSL-LISTEN:$source,reuseaddr,fork,bind=127.0.0.1,$tls_server_opts"
wait_port "$sink"
wait_port "$source"

# The hops under test, each a plain TCP listener carrying to the TLS server.
hop_tunnel() {  # listen node_port
  start "$build/tlstunnel/tls_tunnel_bench" "$1" localhost "$2" "$work/client-keystore.pem" "$work/lab-ca.pem"
}
hop_socat() {
  start socat "TCP-LISTEN:$1,reuseaddr,fork,bind=127.0.0.1,nodelay" \
    "OPENSSL:localhost:$2,cert=$work/client.pem,key=$work/client.key,cafile=$work/lab-ca.pem,commonname=localhost,nodelay"
}
hop_stunnel() {
  cat >"$work/stunnel-$1.conf" <<CONF
foreground = yes
pid =
[hop]
client = yes
accept = 127.0.0.1:$1
connect = 127.0.0.1:$2
cert = $work/client.pem
key = $work/client.key
CAfile = $work/lab-ca.pem
verifyChain = yes
checkHost = localhost
sslVersionMin = TLSv1.2
CONF
  start stunnel4 "$work/stunnel-$1.conf"
}

seconds() {  # command...
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
upload() {
  local before
  before=$(wc -l <"$work/received")
  head -c "$bytes" /dev/zero | socat -u -b 65536 - "TCP:127.0.0.1:$1"
  # Done when the sink has counted the whole upload.
  while [[ $(wc -l <"$work/received") == "$before" ]]; do sleep 0.01; done
  local got
  got=$(tail -n 1 "$work/received")
  [[ $got == "$bytes" ]] || { echo "upload through port $1 delivered $got bytes" >&2; exit 1; }
}
download() {
  local got
  got=$(socat -u -b 65536 "TCP:127.0.0.1:$1" - 2>/dev/null | head -c "$bytes" | wc -c)
  [[ $got == "$bytes" ]] || { echo "download through port $1 got $got bytes" >&2; exit 1; }
}

# CPU time of a hop process and its reaped children, in seconds: on a busy machine this says more
# about the hop's own cost than the wall clock does.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / hz}' "/proc/$1/stat"; }

declare -A up down upcpu downcpu
for hop in tunnel socat stunnel; do
  up_port=$(free_port)
  "hop_$hop" "$up_port" "$sink"
  up_pid=${pids[-1]}
  down_port=$(free_port)
  "hop_$hop" "$down_port" "$source"
  down_pid=${pids[-1]}
  wait_port "$up_port"
  wait_port "$down_port"
  t=$(seconds upload "$up_port")
  up[$hop]=$(echo "$mb / $t" | bc -l)
  sleep 0.2  # let a forking hop reap its child so the child's time is counted
  upcpu[$hop]=$(cpu_seconds "$up_pid")
  t=$(seconds download "$down_port")
  down[$hop]=$(echo "$mb / $t" | bc -l)
  sleep 0.2
  downcpu[$hop]=$(cpu_seconds "$down_pid")
done

printf '%-10s %10s %10s %12s %12s\n' "hop" "up MiB/s" "down MiB/s" "up CPU s" "down CPU s"
for hop in tunnel socat stunnel; do
  printf '%-10s %10.1f %10.1f %12.2f %12.2f\n' "$hop" "${up[$hop]}" "${down[$hop]}" "${upcpu[$hop]}" "${downcpu[$hop]}"
done
printf 'tunnel/socat   up %.2f  down %.2f\n' "$(echo "${up[tunnel]} / ${up[socat]}" | bc -l)" \
  "$(echo "${down[tunnel]} / ${down[socat]}" | bc -l)"
printf 'tunnel/stunnel up %.2f  down %.2f\n' "$(echo "${up[tunnel]} / ${up[stunnel]}" | bc -l)" \
  "$(echo "${down[tunnel]} / ${down[stunnel]}" | bc -l)"
