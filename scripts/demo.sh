#!/usr/bin/env bash
# The main job, end to end on this machine: install, build, start the bundled lab emulator (session
# service + a lab node), run `darorod start` against it in background mode, send a request from the
# lab side through the tunnel to a local web page, show the answer, and `darorod stop`.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh
bash scripts/build.sh
BIN=$ROOT/build/darorod
PY=/usr/bin/python3

WORK=$(mktemp -d /tmp/darorod-demo.XXXXXX)
LAB_PID="" WEB_PID=""
cleanup() {
  for pid in $LAB_PID $WEB_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in $LAB_PID $WEB_PID; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

say "Starting the lab emulator (session service + one node: mutual-TLS in front of sshd)"
"$PY" lab/emulator.py --dir "$WORK/lab" >"$WORK/lab.log" 2>&1 &
LAB_PID=$!
for _ in $(seq 1 150); do [[ -s "$WORK/lab/lab.json" ]] && break; sleep 0.1; done
[[ -s "$WORK/lab/lab.json" ]] || { cat "$WORK/lab.log"; exit 1; }
read -r SUFFIX REMOTE_PORT < <("$PY" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["suffix"], d["channels"][0]["remote_port"])' "$WORK/lab/lab.json")

say "Starting a web page that only this machine can reach"
mkdir -p "$WORK/www" "$WORK/client"
echo "<html><body>Hello from the user's network, served at $(date -u +%H:%M:%S)</body></html>" >"$WORK/www/index.html"
WEB_PORT=$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$PY" -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$WEB_PORT" >"$WORK/web.log" 2>&1 &
WEB_PID=$!
for _ in $(seq 1 50); do "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $WEB_PORT), 1)" 2>/dev/null && break; sleep 0.1; done

say "darorod start (background mode): prints the tunnel ID"
cd "$WORK/client"
export SSL_CERT_FILE="$WORK/lab/service-ca.pem" DAROROD_SERVICE_SUFFIX="$SUFFIX"
export DAROROD_SECURITY_TOKEN=demo-token
"$BIN" start -c localhost --logfile "$WORK/client/darorod.log"

say "A lab device asks the node's forwarded port for http://127.0.0.1:$WEB_PORT/index.html"
"$PY" "$ROOT/lab/device.py" get --port "$REMOTE_PORT" "http://127.0.0.1:$WEB_PORT/index.html"

say "The background copy's log"
cat "$WORK/client/darorod.log"

say "darorod stop"
"$BIN" stop
