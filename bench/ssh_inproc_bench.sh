#!/usr/bin/env bash
# SSH layer bake-off, in process (see bench/ssh_inproc_bench.cpp): sets up a lab-like node (stunnel4
# demanding a client certificate in front of OpenSSH sshd), then runs the candidates side by side in
# one run, ROUNDS times each, interleaved, and prints the figures and the ratios to OpenSSH.
#
#   bash bench/ssh_inproc_bench.sh                   # 1 GiB single stream, 16 streams (1 GiB total)
#   BENCH_MIB=512 ROUNDS=1 bash bench/ssh_inproc_bench.sh
#   CANDIDATES="session" BENCH_CIPHERS=aes256-ctr bash bench/ssh_inproc_bench.sh
#   CANDIDATES=session BENCH_IDLE=4000 BENCH_ROUNDTRIPS=20000 bash bench/ssh_inproc_bench.sh
#       # instead of the transfers: one-byte round trips while 4000 other channels stay idle
#
# Candidates: openssh (reference), session (our own SSH client, ssh/session.h, over Asio's TLS
# stream), session-own-tls (the same over the client's own TLS socket, as the client runs it).
# Settings: BENCH_MIB, BENCH_STREAMS, BENCH_MULTI_MIB, BENCH_WINDOW, BENCH_SESSION_WINDOW, BENCH_CIPHERS,
# BENCH_MACS (see the .cpp), ROUNDS (1), CANDIDATES (all of the above), BUILD_DIR (build), NO_BUILD=1.
# Every process started here is stopped by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-1}
if [[ "${NO_BUILD:-0}" != 1 ]]; then
  [[ -f "$BUILD_DIR/build.ninja" ]] || cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target ssh_inproc_bench >/dev/null
fi
BIN=$PWD/$BUILD_DIR/ssh/ssh_inproc_bench
built=" $("$BIN" --candidates) "
if [[ -z "${CANDIDATES:-}" ]]; then
  CANDIDATES=""
  for c in openssh session session-own-tls; do
    [[ "$built" == *" $c "* ]] && CANDIDATES+="$c "
  done
fi
for c in $CANDIDATES; do
  [[ "$built" == *" $c "* ]] || { echo "candidate $c is not in this build (it has:$built)" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/ssh-inproc-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "${KEEP_DIR:-0}" == 1 ]]; then echo "# kept $dir" >&2; else rm -rf "$dir"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# Key material: node CA + server certificate, client CA + client certificate, an RSA user key.
q() { "$@" >/dev/null 2>&1; }
cd "$dir"
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout node-ca.key -out node-ca.pem \
  -days 2 -subj "/CN=bench node CA"
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client-ca.key -out client-ca.pem \
  -days 2 -subj "/CN=bench client CA"
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout node.key -out node.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >node.ext
q openssl x509 -req -in node.csr -CA node-ca.pem -CAkey node-ca.key -CAcreateserial -days 2 -out node.crt -extfile node.ext
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr -subj "/CN=bench client"
printf 'extendedKeyUsage=clientAuth\n' >client.ext
q openssl x509 -req -in client.csr -CA client-ca.pem -CAkey client-ca.key -CAcreateserial -days 2 -out client.crt \
  -extfile client.ext
ssh-keygen -q -t rsa -b 3072 -m PEM -N "" -f id_rsa
ssh-keygen -q -t ed25519 -N "" -f id_ed25519
ssh-keygen -q -t ed25519 -N "" -f host_key
cat id_rsa.pub id_ed25519.pub >authorized_keys
chmod 600 ./*.key id_rsa id_ed25519 authorized_keys
cd - >/dev/null

ssh_port=$(free_port)
tls_port=$(free_port)
mkdir -p /run/sshd
cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding yes
GatewayPorts no
LogLevel DEBUG1
EOF
/usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
pids+=($!)
cat >"$dir/stunnel.conf" <<EOF
foreground = yes
pid =
debug = 4
[node]
accept = 127.0.0.1:$tls_port
connect = 127.0.0.1:$ssh_port
cert = $dir/node.crt
key = $dir/node.key
CAfile = $dir/client-ca.pem
requireCert = yes
verifyChain = yes
sslVersionMin = TLSv1.2
EOF
stunnel4 "$dir/stunnel.conf" >"$dir/stunnel.log" 2>&1 &
pids+=($!)
wait_port "$ssh_port"
wait_port "$tls_port"

export BENCH_TLS_PORT=$tls_port BENCH_CA=$dir/node-ca.pem BENCH_CLIENT_CERT=$dir/client.crt \
  BENCH_CLIENT_KEY=$dir/client.key BENCH_DIR=$dir BENCH_USER=root

# Which user keys the session gets accepted with (OpenSSH 9.2 refuses SHA-1 "ssh-rsa" signatures).
for c in session; do
  [[ "$built" == *" $c "* ]] || continue
  for key in id_rsa id_ed25519; do
    if out=$(BENCH_AUTH_ONLY=1 BENCH_SSH_KEY=$dir/$key BENCH_REMOTE_PORT=$(free_port) "$BIN" "$c" 2>&1); then
      echo "# auth $c $key: accepted; $out"
    else
      echo "# auth $c $key: REFUSED: $out"
    fi
  done
done
grep -o 'pkalg [^ ]*\|signature algorithm [^ ]* not in PubkeyAcceptedAlgorithms\|Accepted publickey for [^ ]* from [^ ]* port [0-9]* ssh2: [A-Z0-9-]*' \
  "$dir/sshd.log" | sed 's/from .* ssh2/ssh2/' | sort | uniq -c | sed 's/^/# sshd: /'
export BENCH_SSH_KEY=${BENCH_SSH_KEY:-$dir/id_ed25519}

echo "# $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg) MiB=${BENCH_MIB:-1024}" \
  "streams=${BENCH_STREAMS:-16} rounds=$ROUNDS"
results=$dir/results
for round in $(seq "$ROUNDS"); do
  for c in $CANDIDATES; do
    # A fresh forwarded port each run: sshd may still hold the last one while its session ends.
    # PERF_DIR=dir: a flat profile per candidate (the SSH loop thread is named ssh-loop);
    # CALLGRIND_DIR=dir: call counts instead (use a small BENCH_MIB).
    wrap=()
    [[ -n "${PERF_DIR:-}" ]] && wrap=(perf record -q -F 2000 -o "$PERF_DIR/$c.perf.data" --)
    [[ -n "${CALLGRIND_DIR:-}" ]] && wrap=(valgrind -q --tool=callgrind --callgrind-out-file="$CALLGRIND_DIR/$c.out" --)
    BENCH_REMOTE_PORT=$(free_port) "${wrap[@]}" "$BIN" "$c" | tee -a "$results"
    sleep 1
  done
done
echo "# done $(date -u +%FT%TZ) load $(cut -d' ' -f1-3 /proc/loadavg)"
grep -h "^PEAK_RSS\|^ROUNDTRIP" "$results" | sed "s/^/# /"

# Medians over the rounds, and the ratio to the OpenSSH reference of the same test.
python3 - "$results" <<'EOF'
import statistics, sys, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    if f and f[0] == "RESULT":
        rows[(f[1], f[2], int(f[3]))].append((float(f[6]), float(f[8])))
tests = sorted({(t, s) for (_, t, s) in rows}, key=lambda k: (k[1], k[0] != "upload"))
cands = [c for c in ("openssh", "session", "session-own-tls") if any(k[0] == c for k in rows)]
print("\n| test | " + " | ".join("%s MB/s (x ref) | %s CPU s/GiB (x ref)" % (c, c) for c in cands) + " |")
print("|---" * (1 + 2 * len(cands)) + "|")
for t, s in tests:
    ref = rows.get(("openssh", t, s))
    refm = statistics.median(r[0] for r in ref) if ref else None
    refc = statistics.median(r[1] for r in ref) if ref else None
    cells = []
    for c in cands:
        r = rows.get((c, t, s))
        if not r:
            cells += ["-", "-"]
            continue
        m = statistics.median(x[0] for x in r)
        cpu = statistics.median(x[1] for x in r)
        cells += ["%.0f (%.2f)" % (m, m / refm) if refm else "%.0f" % m,
                  "%.2f (%.2f)" % (cpu, cpu / refc) if refc else "%.2f" % cpu]
    print("| %s x%d | %s |" % (t, s, " | ".join(cells)))
EOF
