#!/usr/bin/env bash
# The chain of bench/full_chain.sh over a link with a real round trip, darorod beside the
# reference user side (stunnel client + OpenSSH ssh -R + squid) in one run:
#
#   netns node: lab load tools ─▶ sshd -R port ═SSH in mTLS═▶ stunnel server (NODE_ADDR)
#                                                        ║
#   netns link:  veth ─ bridge ─ tap A ◀─ wirefilter -d RTT/2 [-l LOSS] ─▶ tap B ─ bridge ─ veth
#                                                        ║
#   netns user: darorod | (stunnel client + ssh -R + squid) ─▶ targets on 127.0.0.1 (nginx, sink)
#
# Both TCP ends are real kernel stacks; the delay comes from Debian's wirefilter, which holds
# Ethernet frames in user space (this kernel has no netem). wirefilter opens both taps itself: tap
# A through a libvdeplug URL file (a regular file whose first line is the URL), so no vde_switch
# and no datagram socket sit in the path. The switch's datagram socket drops bursts at its default
# buffer size, vde_switch sets no buffer size on Linux, and net.core.wmem_default is machine-wide
# (read-only in a network namespace). LINK=switch uses vde_switch --hub --tap A all the same.
# The targets sit beside the user side, as a user's are: only the node is across the link.
#
# Cases (CASES, "RTT_MS[/LOSS_PCT]" each): link capacity (one plain TCP stream each way, iperf3,
# with its retransmissions: a loss-free case must show none), then for each user side: 16 keep-
# alive connections of 1 KiB GETs (wrk), GETs on a new connection each (p50/p99; alone on the
# idle session, RTT + 100 ms apart, then back to back while the last channel closes), one upload
# stream (lab→target), one download stream, 8 streams each way, and the 16-connection GETs again
# after those bulk transfers in the same session. One table per case: bench/wan_table.py.
# On the darorod side, first `doctor --measure` from the user side: its keep-alive round trip must
# be within 20 % of the link's (logged, and recorded as doctor.rtt_within_20pct).
#
#   bash bench/wan.sh            # installs, builds Release, CASES="0 20 80 80/1"
#   QUICK=1 bash bench/wan.sh    # smaller transfers, shorter runs (about 12 minutes)
#
# Knobs: CASES, QUICK, SIDES ("ref-default ref-interactive darorod"; ref-interactive is ssh -tt,
# OpenSSH's TCP_NODELAY mode), STREAM_BYTES, STREAMS8_BYTES (the 8 streams together), WRK_DURATION,
# NEWCONN_COUNT, LINK_SECONDS, LINK (tap | switch), USER_CPUS (the user side's two cores),
# DAROROD_BIN_B (a second build, measured as side darorod-b beside darorod: an A/B in one run),
# NODE_CPUS (node, targets, load tools), LINK_CPUS (wirefilter), INSTALL, BUILD, BUILD_DIR,
# DAROROD_BIN, OUT, KEEP_TMP. Every process is stopped by PID; the namespaces, bridges and taps
# are removed at the end, also on failure. Traffic stays inside the namespaces made here.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
PY=/usr/bin/python3

if [[ "${QUICK:-0}" == 1 ]]; then
  export STREAM_BYTES=${STREAM_BYTES:-50331648} WRK_DURATION=${WRK_DURATION:-5}
  export NEWCONN_COUNT=${NEWCONN_COUNT:-40} LINK_SECONDS=${LINK_SECONDS:-4}
fi
export CASES=${CASES:-0 20 80 80/1}
export SIDES=${SIDES:-ref-default ref-interactive darorod}
export STREAM_BYTES=${STREAM_BYTES:-134217728}
export STREAMS8_BYTES=${STREAMS8_BYTES:-$((STREAM_BYTES * 2))}
export WRK_DURATION=${WRK_DURATION:-10} NEWCONN_COUNT=${NEWCONN_COUNT:-100}
export LINK_SECONDS=${LINK_SECONDS:-8} LINK=${LINK:-tap}
export XFER_TIMEOUT=${XFER_TIMEOUT:-300}

# Cores: the user side on two of its own (as on a user's machine, where the node is elsewhere),
# wirefilter on one, the node, the targets and the load tools on the others.
ncpu=$(nproc)
if ((ncpu >= 8)); then
  export USER_CPUS=${USER_CPUS:-0,1} LINK_CPUS=${LINK_CPUS:-2} NODE_CPUS=${NODE_CPUS:-3-7}
else
  all="0-$((ncpu - 1))"
  export USER_CPUS=${USER_CPUS:-$all} LINK_CPUS=${LINK_CPUS:-$all} NODE_CPUS=${NODE_CPUS:-$all}
fi

# ======================================================================= inside the node's netns
if [[ "${1:-}" == --inner ]]; then
  set +e
  # shellcheck source-path=SCRIPTDIR source=reference/reference.sh
  source "$ROOT/bench/reference/reference.sh"
  set +e -u -o pipefail
  LAB_LOAD=$ROOT/bench/wan_load.py
  BIG_BYTES=1048576   # the reference harness's bulk file: not used here
  NODE_HOST=$NODE_ADDR NODE_NETNS=$NS_N
  USER_EXEC="ip netns exec $NS_U taskset -c $USER_CPUS"
  TARGET_EXEC="ip netns exec $NS_U taskset -c $NODE_CPUS"
  USER_SIDE_CMD="bash $ROOT/bench/reference/lib/darorod_user_side.sh"
  export DAROROD_BIN
  RAW=$OUT/raw.jsonl
  ROUND=1
  LINK_PID=""; LINK_SW_PID=""

  link_lost() {   # frames the link lost so far: dropped by its devices, or taken from one tap and
    # never handed to the other (wirefilter's loss); exact once the link is idle
    local drops a_tx a_rx b_tx b_rx
    # shellcheck disable=SC2016  # expanded by the inner shell
    read -r drops a_tx a_rx b_tx b_rx < <(ip netns exec "$NS_L" sh -c 'cd /sys/class/net
      d=0; for f in */statistics/tx_dropped */statistics/rx_dropped; do d=$((d + $(cat "$f"))); done
      echo "$d $(cat "$1/statistics/tx_packets") $(cat "$1/statistics/rx_packets")" \
           "$(cat "$2/statistics/tx_packets") $(cat "$2/statistics/rx_packets")"' sh "$TAP_A" "$TAP_B")
    echo $((drops + (a_tx - b_rx) + (b_tx - a_rx)))
  }

  tcp_counter() {   # tcp_counter NAME — a kernel counter (nstat's name), node + user namespace
    local a b
    a=$(nstat -saz "$1" | awk -v k="$1" '$1 == k {print $2}')
    b=$(ip netns exec "$NS_U" nstat -saz "$1" | awk -v k="$1" '$1 == k {print $2}')
    echo $((a + b))
  }
  retrans() { tcp_counter TcpRetransSegs; }

  link_start() {   # link_start DELAY_MS LOSS_PCT — wirefilter between tap A and tap B, in NS_L
    local d=$1 loss=$2 plug1
    local -a lossarg=(); [[ $loss != 0 ]] && lossarg=(-l "$loss")
    # shellcheck disable=SC2034  # LINK_FD: held open, never used
    [[ -p $W/link.fifo ]] || { mkfifo "$W/link.fifo"; exec {LINK_FD}<>"$W/link.fifo"; }
    # Both tools read commands on stdin and end at its EOF: a FIFO that this shell holds open.
    # Should this shell die, the FIFO closes and they end by themselves.
    if [[ $LINK == switch ]]; then
      rm -rf "$W/switch"
      ip netns exec "$NS_L" taskset -c "$LINK_CPUS" vde_switch --hub --tap "$TAP_A" --sock "$W/switch" \
        <"$W/link.fifo" >"$W/logs/vde_switch.log" 2>&1 &
      LINK_SW_PID=$!; PIDS+=("$LINK_SW_PID")
      local i; for ((i = 0; i < 50; i++)); do [[ -S $W/switch/ctl ]] && break; sleep 0.1; done
      plug1=$W/switch
    else
      printf 'tap://%s\n' "$TAP_A" >"$W/tapA.url"
      plug1=$W/tapA.url
    fi
    ip netns exec "$NS_L" taskset -c "$LINK_CPUS" wirefilter -v "$plug1:tap://$TAP_B" -d "$d" "${lossarg[@]}" \
      <"$W/link.fifo" >"$W/logs/wirefilter.log" 2>&1 &
    LINK_PID=$!; PIDS+=("$LINK_PID")
    sleep 1
    alive "$LINK_PID" || die "wirefilter did not start: $(tail -3 "$W/logs/wirefilter.log")"
  }

  link_stop() {
    local p; for p in $LINK_PID $LINK_SW_PID; do stop_pid "$p"; done
    LINK_PID=""; LINK_SW_PID=""
  }

  measure_link() {   # the link's own capacity: one plain TCP stream each way, and its round trip
    local loss=$1 out dir r0 r1 d0 lost v
    out=$("$PY" "$LAB_LOAD" rtt --host "$USER_ADDR" --count 5)
    rec link.rtt_idle_ms "$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1]).get("min_ms",""))' "$out")"
    spawn target:link-iperf3 "$W/logs/link-iperf3.log" iperf3 -s -B "$USER_ADDR" -p "${P[lim_iperf]}"
    local sp=$LAST_PID
    wait_port "${P[lim_iperf]}" 10 "$sp" || die "iperf3 (link) did not start"
    for dir in up down; do   # up: node → user, the direction of an upload through the chain
      r0=$(retrans); d0=$(link_lost)
      local -a rev=(); [[ $dir == down ]] && rev=(-R)
      out=$(timeout $((LINK_SECONDS + 30)) iperf3 -c "$USER_ADDR" -p "${P[lim_iperf]}" -t "$LINK_SECONDS" \
            "${rev[@]}" -J 2>/dev/null)
      r1=$(retrans)
      v=$("$PY" -c 'import json,sys; d=json.load(sys.stdin); print(round(d["end"]["sum_received"]["bits_per_second"]/8e6,1))' <<<"$out" 2>/dev/null)
      rec "link.$dir.MBps" "$v"
      rec "link.$dir.retrans" "$((r1 - r0))"
      sleep 1   # frames still in the delay line are not lost
      lost=$(($(link_lost) - d0))
      rec "link.$dir.lost" "$lost"
      [[ $dir == up ]] && rec link.rtt_loaded_ms "$("$PY" -c 'import json,sys; d=json.load(sys.stdin); print(round(d["end"]["streams"][0]["sender"]["mean_rtt"]/1000,1))' <<<"$out" 2>/dev/null)"
      if [[ $loss == 0 ]] && ((lost > 0)); then
        log "  WARNING: the loss-free link lost $lost frames ($dir): figures of this case are suspect"
      elif [[ $loss == 0 ]] && ((r1 - r0 > 0)); then
        log "  the link lost no frame ($dir): its $((r1 - r0)) retransmissions were spurious (timers)"
      fi
    done
    stop_pid "$sp"
    SCEN_PIDS=()
  }

  measure_stream() {   # measure_stream up|down NAME
    local dir=$1 name=$2 a b out
    a=$(snap)
    out=$(timeout "$XFER_TIMEOUT" "$PY" "$LIB/connect_bench.py" run --proxy "127.0.0.1:${P[remote]}" \
          --target "127.0.0.1:${P[sink]}" --bytes "$STREAM_BYTES" --dir "$dir" --timeout "$XFER_TIMEOUT" 2>&1)
    b=$(snap)
    if grep -q '"ok": true' <<<"$out"; then
      rec "$name.MBps" "$("$PY" -c 'import json,sys; print(json.loads(sys.stdin.read().strip().splitlines()[-1])["MBps"])' <<<"$out")"
      rec_cpu_delta "$name.cpu_s_per_GiB" "$a" "$b" "$(awk -v s="$STREAM_BYTES" 'BEGIN{print s/1073741824}')"
    else
      log "  $name FAILED: $out"; rec "$name.failures" 1
    fi
  }

  measure_streams8() {   # measure_streams8 up|down — 8 CONNECT streams at once, MB/s of all
    local dir=$1 each=$((STREAMS8_BYTES / 8)) i t0 t1 ok=1
    local -a pids=()
    t0=$(date +%s.%N)
    for i in 1 2 3 4 5 6 7 8; do
      timeout "$XFER_TIMEOUT" "$PY" "$LIB/connect_bench.py" run --proxy "127.0.0.1:${P[remote]}" \
        --target "127.0.0.1:${P[sink]}" --bytes "$each" --dir "$dir" --timeout "$XFER_TIMEOUT" \
        >"$W/logs/streams8-$i.out" 2>&1 &
      pids+=($!)
    done
    for i in "${pids[@]}"; do wait "$i" || ok=0; done
    t1=$(date +%s.%N)
    for i in 1 2 3 4 5 6 7 8; do grep -q '"ok": true' "$W/logs/streams8-$i.out" || ok=0; done
    if ((ok)); then
      rec "streams8_$dir.MBps" "$(awk -v b="$((each * 8))" -v a="$t0" -v c="$t1" 'BEGIN{printf "%.1f", b/(c-a)/1e6}')"
    else
      log "  streams8_$dir FAILED: $(cat "$W"/logs/streams8-*.out | tail -3)"; rec "streams8_$dir.failures" 1
    fi
  }

  measure_newconn() {   # measure_newconn NAME GAP_MS — GETs on a new connection each, GAP_MS apart
    local name=$1 gap=$2 out m v
    out=$("$PY" "$LAB_LOAD" newconn --proxy "127.0.0.1:${P[remote]}" --url "http://127.0.0.1:${P[nginx]}/small" \
          --count "$NEWCONN_COUNT" --gap-ms "$gap" --max-seconds 60 2>>"$W/logs/newconn.log")
    while read -r m v; do [[ -n "$m" ]] && rec "$m" "$v"; done < <("$PY" - "$name" "$out" <<'EOF'
import json, sys
n, d = sys.argv[1], json.loads(sys.argv[2])
for k in ("p50_ms", "p99_ms", "n"):
    if k in d:
        print(f"{n}.{k} {d[k]}")
print(f"{n}.failed {d['failures']}")
EOF
    )
  }

  measure_wrk16() {   # measure_wrk16 NAME — 16 keep-alive connections of 1 KiB GETs
    local name=$1 out j m v
    out=$(timeout $((WRK_DURATION + 30)) wrk -t2 -c16 -d"${WRK_DURATION}s" --timeout 10s \
          -s "$LIB/abs_get.lua" "http://127.0.0.1:${P[remote]}/" -- "http://127.0.0.1:${P[nginx]}/small" abs 2>&1)
    j=$(grep -m1 '^WRKJSON ' <<<"$out" | cut -d' ' -f2-)
    if [[ -z "$j" ]]; then log "  $name FAILED: $(tail -3 <<<"$out")"; rec "$name.failures" 1; return; fi
    while read -r m v; do [[ -n "$m" ]] && rec "$m" "$v"; done < <("$PY" - "$name" "$j" <<'EOF'
import json, sys
n, d = sys.argv[1], json.loads(sys.argv[2])
print(f"{n}.rps {d['requests'] / (d['duration_us'] / 1e6):.1f}")
print(f"{n}.p50_ms {d['p50_us'] / 1000:.3f}")
print(f"{n}.p99_ms {d['p99_us'] / 1000:.3f}")
print(f"{n}.errors {d['err_connect'] + d['err_write'] + d['err_timeout'] + d['err_status'] + d['err_read']}")
EOF
    )
  }

  measure_doctor() {   # doctor --measure across the link: its round trip within 20 % of the link's
    # A session service of its own, whose channel forwards a port of its own: the running start
    # holds the chain's. The doctor runs on the user side, as a user would run it.
    local d=$W/doctor svc remote out rtt sp i
    rm -rf "$d"; mkdir -p "$d"; chmod 700 "$d"
    read -r svc remote < <("$PY" -c 'import socket
ports = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); ports.append(s.getsockname()[1]); s.close()
print(*ports)')
    PERF_NODE_TLS_HOST=$NODE_HOST PERF_NODE_TLS_PORT=${P[node_tls]} PERF_CA_CERT=$W/pki/ca.crt \
    PERF_CLIENT_CERT=$W/pki/client.crt PERF_CLIENT_KEY=$W/pki/client.key PERF_SSH_USER=root \
    PERF_SSH_KEY=$W/user/id_ed25519 PERF_REMOTE_HOST=127.0.0.1 PERF_REMOTE_PORT=$remote \
      spawn user:doctor-service "$W/logs/doctor-service.log" \
      "$PY" "$ROOT/bench/reference/lib/session_service.py" serve --port "$svc" --dir "$d" --watch-pid $$
    sp=$LAST_PID
    for i in $(seq 1 150); do [[ -s "$d/service.ready" ]] && break; sleep 0.1; done
    [[ -s "$d/service.ready" ]] || { log "  WARNING: doctor's session service did not start"; stop_pid "$sp"; return; }
    out=$(cd "$d" && $USER_EXEC env -u SSL_CERT_DIR SSL_CERT_FILE="$d/service-ca.pem" \
          DAROROD_SERVICE_SUFFIX=":$svc" timeout 120 "$DAROROD_BIN" doctor --measure -c localhost \
          -s perf-token 2>&1)
    stop_pid "$sp"
    printf '%s\n' "$out" >"$W/logs/doctor-measure.log"
    grep -E "Node .*: " <<<"$out" | sed 's/^/  /' >&2
    rtt=$(sed -nE 's/.*: keep-alive round trip ([0-9.]+) ms .*/\1/p' <<<"$out" | head -1)
    rec doctor.rtt_ms "$rtt"
    rec doctor.upload_MiBps "$(sed -nE 's/.*: upload ([0-9.]+) MiB\/s .*/\1/p' <<<"$out" | head -1)"
    [[ -n "$rtt" ]] || { log "  WARNING: doctor --measure gave no round trip (log: $W/logs/doctor-measure.log)"; return; }
    if ((RTT > 0)); then
      if awk -v m="$rtt" -v l="$RTT" 'BEGIN { exit !(m >= 0.8 * l && m <= 1.2 * l) }'; then
        log "  doctor's round trip $rtt ms is within 20 % of the link's $RTT ms"
        rec doctor.rtt_within_20pct 1
      else
        log "  WARNING: doctor's round trip $rtt ms is not within 20 % of the link's $RTT ms"
        rec doctor.rtt_within_20pct 0
      fi
    fi
  }

  run_side() {   # run_side CASE SIDE
    local case=$1 side=$2 kind r0 p0 d0
    SCEN="$case/$side"
    log "== case $case: $side"
    case $side in
      ref-default) SSH_INTERACTIVE=0; kind=squid ;;
      ref-interactive) SSH_INTERACTIVE=1; kind=squid ;;
      darorod) kind=custom; DAROROD_BIN=$DAROROD_BIN_A ;;
      darorod-b) kind=custom; DAROROD_BIN=$DAROROD_BIN_B ;;
      *) die "unknown side $side (ref-default | ref-interactive | darorod | darorod-b)" ;;
    esac
    r0=$(retrans); p0=$(tcp_counter TcpExtTCPLossProbes); d0=$(link_lost)
    start_chain "$kind"
    export DAROROD_BIN
    [[ $side == darorod* ]] && measure_doctor
    measure_wrk16 wrk16
    # Alone on an idle session (the previous channel long closed), then back to back.
    measure_newconn newconn $((100 + RTT))
    measure_newconn newconn_b2b 0
    measure_stream up up
    measure_stream down down
    measure_streams8 down
    measure_streams8 up
    measure_wrk16 wrk16_after_bulk
    rec retrans "$(($(retrans) - r0))"
    rec loss_probes "$(($(tcp_counter TcpExtTCPLossProbes) - p0))"
    sleep 1   # frames still in the link's delay line are not lost
    rec link_lost "$(($(link_lost) - d0))"
    stop_scenario
  }

  trap cleanup EXIT
  trap 'exit 130' INT TERM
  ulimit -n 16384 2>/dev/null || true
  mkdir -p "$OUT"; : >"$RAW"
  setup_scratch; alloc_ports; make_pki; make_files
  start_targets
  for case in $CASES; do
    rtt=${case%%/*}; RTT=$rtt; loss=0; [[ $case == */* ]] && loss=${case#*/}
    log "== case $case: RTT $rtt ms, loss $loss % each way; wirefilter -d $((rtt / 2))"
    link_start $((rtt / 2)) "$loss"
    SCEN="$case/link"
    measure_link "$loss"
    for side in $SIDES; do run_side "$case" "$side"; done
    link_stop
  done
  exit 0
fi

# ======================================================================= outside: the namespaces
[[ $(id -u) == 0 ]] || { echo "wan: needs root (network namespaces, taps)" >&2; exit 1; }
if [[ "${INSTALL:-1}" == 1 ]]; then WITH_BENCH=1 bash scripts/install-deps.sh; fi
for t in ip taskset wirefilter iperf3 wrk /usr/sbin/sshd stunnel4 /usr/sbin/squid /usr/sbin/nginx; do
  command -v "$t" >/dev/null || { echo "wan: missing $t (WITH_BENCH=1 bash scripts/install-deps.sh)" >&2; exit 1; }
done
[[ $LINK == tap ]] || command -v vde_switch >/dev/null || { echo "wan: LINK=switch needs vde_switch (apt-get install vde-switch)" >&2; exit 1; }
BUILD_DIR=${BUILD_DIR:-build-bench}
if [[ "${BUILD:-1}" == 1 ]]; then
  BUILD_DIR=$BUILD_DIR bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release
fi
export DAROROD_BIN=${DAROROD_BIN:-$ROOT/$BUILD_DIR/darorod}
[[ -x "$DAROROD_BIN" ]] || { echo "wan: no darorod at $DAROROD_BIN" >&2; exit 1; }
# Side darorod-b runs a second build in the same run (an A/B of two versions, same link, same load).
export DAROROD_BIN_A=$DAROROD_BIN DAROROD_BIN_B=${DAROROD_BIN_B:-}
if [[ " $SIDES " == *" darorod-b "* ]]; then
  [[ -x "$DAROROD_BIN_B" ]] || { echo "wan: side darorod-b needs DAROROD_BIN_B (an executable)" >&2; exit 1; }
fi
LABEL="darorod $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)"
export OUT=${OUT:-$ROOT/bench/out/wan-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"

export NS_N=wan$$-node NS_U=wan$$-user NS_L=wan$$-link TAP_A=wtapA TAP_B=wtapB
export NODE_ADDR=198.18.0.1 USER_ADDR=198.18.0.2
INNER=""

log() { printf '[wan %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

teardown() {
  local rc=$? ns p i
  trap - EXIT INT TERM
  if [[ -n "$INNER" ]] && kill -0 "$INNER" 2>/dev/null; then
    kill -TERM "$INNER" 2>/dev/null   # it stops its own processes by PID (reference.sh cleanup)
    for ((i = 0; i < 150; i++)); do kill -0 "$INNER" 2>/dev/null || break; sleep 0.2; done
  fi
  for ns in "$NS_N" "$NS_U" "$NS_L"; do
    [[ -e /run/netns/$ns ]] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done   # only ours live here
    ip netns delete "$ns" 2>/dev/null || log "could not delete netns $ns"
  done
  exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

make_link() {   # two hosts and the link between them; veths and taps die with their namespaces
  ip netns add "$NS_N"; ip netns add "$NS_U"; ip netns add "$NS_L"
  ip link add n0 netns "$NS_N" type veth peer name nl netns "$NS_L"
  ip link add u0 netns "$NS_U" type veth peer name ul netns "$NS_L"
  local -a L=(ip netns exec "$NS_L")
  "${L[@]}" sysctl -qw net.unix.max_dgram_qlen=4096   # LINK=switch: the switch's datagram queue
  "${L[@]}" ip link add brN type bridge
  "${L[@]}" ip link add brU type bridge
  local t; for t in "$TAP_A" "$TAP_B"; do
    "${L[@]}" ip tuntap add dev "$t" mode tap
    "${L[@]}" ip link set "$t" txqueuelen 10000   # wirefilter reads frames in bursts
  done
  "${L[@]}" ip link set nl master brN; "${L[@]}" ip link set "$TAP_A" master brN
  "${L[@]}" ip link set ul master brU; "${L[@]}" ip link set "$TAP_B" master brU
  local d; for d in lo brN brU nl ul "$TAP_A" "$TAP_B"; do "${L[@]}" ip link set "$d" up; done
  for d in brN brU nl ul "$TAP_A" "$TAP_B"; do "${L[@]}" sysctl -qw "net.ipv6.conf.$d.disable_ipv6=1"; done
  ip -n "$NS_N" link set lo up; ip -n "$NS_U" link set lo up
  ip netns exec "$NS_N" sysctl -qw net.ipv6.conf.n0.disable_ipv6=1
  ip netns exec "$NS_U" sysctl -qw net.ipv6.conf.u0.disable_ipv6=1
  ip -n "$NS_N" addr add "$NODE_ADDR/30" dev n0; ip -n "$NS_N" link set n0 up
  ip -n "$NS_U" addr add "$USER_ADDR/30" dev u0; ip -n "$NS_U" link set u0 up
  # static ARP: no resolution traffic across the delay, no entry that expires mid-run
  local mn mu
  mn=$(ip netns exec "$NS_N" cat /sys/class/net/n0/address)
  mu=$(ip netns exec "$NS_U" cat /sys/class/net/u0/address)
  ip -n "$NS_N" neigh replace "$USER_ADDR" lladdr "$mu" dev n0 nud permanent
  ip -n "$NS_U" neigh replace "$NODE_ADDR" lladdr "$mn" dev u0 nud permanent
}

log "namespaces $NS_N / $NS_U / $NS_L, cores: user $USER_CPUS, link $LINK_CPUS, node+targets+load $NODE_CPUS"
make_link
{
  echo "date_utc=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "machine=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores, kernel $(uname -r)"
  echo "label=$LABEL"
  echo "cases=$CASES"; echo "sides=$SIDES"; echo "link=$LINK"
  echo "cpus=user $USER_CPUS, link $LINK_CPUS, node+targets+load $NODE_CPUS"
  echo "sizes=streams of $((STREAM_BYTES / 1048576)) MiB, 8 streams of $((STREAMS8_BYTES / 8388608)) MiB each, wrk ${WRK_DURATION} s, $NEWCONN_COUNT new connections"
  echo "loadavg_before=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "versions=$(dpkg-query -W -f='${Package}=${Version} ' openssh-server openssh-client stunnel4 squid vde-wirefilter 2>/dev/null)"
} >"$OUT/meta.txt"
t0=$SECONDS
ip netns exec "$NS_N" taskset -c "$NODE_CPUS" bash ${WAN_TRACE:+-x} "$ROOT/bench/wan.sh" --inner &
INNER=$!
rc=0
wait "$INNER" || rc=$?
INNER=""
echo "loadavg_after=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/meta.txt"
echo "seconds=$((SECONDS - t0))" >>"$OUT/meta.txt"
((rc == 0)) || { log "the measuring part failed (status $rc)"; exit "$rc"; }
"$PY" bench/wan_table.py --meta "$OUT/meta.txt" "$OUT/raw.jsonl" | tee "$OUT/table.md"
log "table in ${OUT#"$ROOT"/}/table.md, raw figures in ${OUT#"$ROOT"/}/raw.jsonl"
