#!/usr/bin/env bash
# Forward proxy benchmark on loopback, side by side with tinyproxy in the same run:
#   1. wrk with absolute-form GETs of a 1 KiB file from nginx at 1, 64 and 256 connections;
#   2. bulk download through a CONNECT tunnel (curl -p) of a 1 GiB file;
#   3. resident memory per idle connection at 10 000 open client connections (fresh processes),
#      and per idle tunnel for ours.
# Usage: bench/proxy_bench.sh BUILD_DIR   (needs the proxy_bench_server target built)
# Every peer is started here on free loopback ports and stopped by PID at exit.
set -euo pipefail

BUILD=${1:?usage: $0 BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER="$BUILD/forwardproxy/proxy_bench_server"
DURATION=${DURATION:-5}
IDLE=${IDLE:-10000}
WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

ulimit -n "$(ulimit -Hn)"

NGINX_PORT=$(free_port)
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom > "$WORK/www/small.bin"
truncate -s 1G "$WORK/www/big.bin"
cat > "$WORK/nginx.conf" <<CONF
user root;
worker_processes 1;
worker_rlimit_nofile 40000;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 30000; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx.conf" -g 'daemon off;' &
PIDS+=($!)

OURS_PORT=$(free_port)
"$SERVER" "$OURS_PORT" &
OURS_PID=$!
PIDS+=($OURS_PID)

TINY_PORT=$(free_port)
cat > "$WORK/tinyproxy.conf" <<CONF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 12000
Allow 127.0.0.1
LogLevel Critical
LogFile "$WORK/tinyproxy.log"
User nobody
Group nogroup
CONF
chmod 777 "$WORK"
tinyproxy -d -c "$WORK/tinyproxy.conf" &
TINY_PID=$!
PIDS+=($TINY_PID)

for p in "$NGINX_PORT" "$OURS_PORT" "$TINY_PORT"; do wait_port "$p"; done

echo "== wrk: GET 1 KiB through the proxy, ${DURATION}s each (requests/s, avg latency)"
printf '%-6s %-22s %-22s\n' conns darorod tinyproxy
for c in 1 64 256; do
  row=()
  for port in "$OURS_PORT" "$TINY_PORT"; do
    threads=2; ((c < 2)) && threads=1
    out=$(WRK_TARGET="http://127.0.0.1:$NGINX_PORT/small.bin" wrk -t"$threads" -c"$c" -d"${DURATION}s" --latency \
          -s "$HERE/proxy_wrk.lua" "http://127.0.0.1:$port/" 2>&1)
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    lat=$(awk '/^    Latency/ {print $2; exit}' <<<"$out")
    errs=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
    row+=("$rps ${lat}${errs:+ [$errs]}")
  done
  printf '%-6s %-22s %-22s\n' "$c" "${row[0]}" "${row[1]}"
done

echo "== CONNECT tunnel: 1 GiB download (MB/s)"
for name in darorod tinyproxy; do
  port=$OURS_PORT; [[ $name == tinyproxy ]] && port=$TINY_PORT
  speed=$(curl -sS -p -x "http://127.0.0.1:$port" -o /dev/null -w '%{speed_download}' \
          "http://127.0.0.1:$NGINX_PORT/big.bin")
  awk -v n="$name" -v s="$speed" 'BEGIN { printf "%-10s %.0f MB/s\n", n, s / 1e6 }'
done


# Memory on fresh processes: heap freed by the runs above would otherwise be reused and hide the
# cost of new connections.
kill "$OURS_PID" "$TINY_PID"
OURS_PORT=$(free_port)
"$SERVER" "$OURS_PORT" &
OURS_PID=$!
PIDS+=($OURS_PID)
TINY_PORT=$(free_port)
sed -i "s/^Port .*/Port $TINY_PORT/" "$WORK/tinyproxy.conf"
tinyproxy -d -c "$WORK/tinyproxy.conf" &
TINY_PID=$!
PIDS+=($TINY_PID)
for p in "$OURS_PORT" "$TINY_PORT"; do wait_port "$p"; done

echo "== idle client connections: resident memory per connection"
echo -n "darorod    "; /usr/bin/python3 "$HERE/proxy_idle.py" "$OURS_PORT" "$OURS_PID" "$IDLE"
echo -n "tinyproxy  "; /usr/bin/python3 "$HERE/proxy_idle.py" "$TINY_PORT" "$TINY_PID" "$IDLE" || echo "failed"
echo "== idle CONNECT tunnels to nginx: resident memory per tunnel"
echo -n "darorod    "; /usr/bin/python3 "$HERE/proxy_idle.py" "$OURS_PORT" "$OURS_PID" "$((IDLE / 2))" "127.0.0.1:$NGINX_PORT"
