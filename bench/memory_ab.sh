#!/usr/bin/env bash
# The steps of bench/memory.py (idle; 256 and 1024 idle CONNECT tunnels; a bulk echo over 256 of
# them; closed; GET latency idle and with the tunnels open) for darorod and for the reference user
# side (stunnel client + ssh -R + squid) in one run, through the node of bench/reference/reference.sh
# (OpenSSH sshd behind a stunnel server), with the user side's memory summed over its processes
# and the ratio darorod ÷ reference.
#
#   bash bench/memory_ab.sh                    # builds Release into build-bench first
#   BUILD=0 DAROROD_BIN=path bash bench/memory_ab.sh
#
# Knobs: SIDES ("chain-squid chain-custom"), USER_CPUS (the user side's cores, empty: no pinning),
# and memory.py's MEMORY_* (MEMORY_COUNTS, MEMORY_BULK_TUNNELS, MEMORY_BULK_BYTES, MEMORY_SETTLE_S,
# MEMORY_REQUESTS). Out: bench/out/memory_ab-<time>/{reference,darorod}.json and table.md.
# Everything runs on 127.0.0.1; processes are started and stopped by PID (reference.sh's spawn).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR=${BUILD_DIR:-build-bench}
if [[ "${BUILD:-1}" == 1 ]]; then
  BUILD_DIR=$BUILD_DIR bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
export DAROROD_BIN=${DAROROD_BIN:-$ROOT/$BUILD_DIR/darorod}
[[ -x "$DAROROD_BIN" ]] || { echo "memory_ab: no darorod at $DAROROD_BIN" >&2; exit 1; }
OUT=${OUT:-$ROOT/bench/out/memory_ab-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
SIDES=${SIDES:-chain-squid chain-custom}
[[ -n "${USER_CPUS:-}" ]] && export USER_EXEC="taskset -c $USER_CPUS"
export USER_SIDE_CMD="bash $ROOT/bench/reference/lib/darorod_user_side.sh"

# shellcheck source=reference/reference.sh
source "$ROOT/bench/reference/reference.sh"
for v in http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY; do unset "$v"; done
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
setup_scratch; alloc_ports; make_pki; make_files
start_targets   # nginx and the sink: start_chain checks the chain with a GET from nginx

# The echo and HTTP targets of churn.py: every byte of the bulk echo comes back to be checked.
spawn target:churn "$W/logs/churn-targets.log" "$PY" "$ROOT/bench/churn.py" _target
targets_pid=$LAST_PID
SCEN_PIDS=()
for _ in $(seq 1 100); do
  ports=$(grep -m1 '^{' "$W/logs/churn-targets.log" 2>/dev/null) && [[ -n "$ports" ]] && break
  sleep 0.1
done
[[ -n "${ports:-}" ]] || die "the churn targets did not start"
echo_port=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["echo"])' "$ports")
http_port=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["http"])' "$ports")

for side in $SIDES; do
  case $side in
    chain-squid) kind=squid name=reference ;;
    chain-custom) kind=custom name=darorod ;;
    *) die "unknown side $side (chain-squid | chain-custom)" ;;
  esac
  log "== memory: $name"
  start_chain "$kind"
  roots=()
  for k in "${!COMP[@]}"; do [[ $k == user:* ]] && roots+=("${COMP[$k]#tree:}"); done
  log "  user side: ${roots[*]} (${!COMP[*]})"
  "$PY" "$ROOT/bench/memory.py" --side "$name" "${P[remote]}" "$echo_port" "$http_port" "$OUT/$name.json" \
    "${roots[@]}" | tee "$OUT/$name.md"
  stop_scenario
done
stop_pid "$targets_pid"
files=()
for side in $SIDES; do
  case $side in chain-squid) files+=("$OUT/reference.json") ;; chain-custom) files+=("$OUT/darorod.json") ;; esac
done
"$PY" "$ROOT/bench/memory.py" --table "${files[@]}" | tee "$OUT/table.md"
log "memory_ab: ${OUT#"$ROOT"/}/table.md"
