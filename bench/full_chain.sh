#!/usr/bin/env bash
# Full data path, darorod beside the reference user side, in one run:
#
#   lab client ─▶ node sshd -R port ═SSH in mTLS═▶ user side ─▶ proxy ─▶ target (nginx, sinks)
#
# The node side (OpenSSH sshd + stunnel server, throwaway CA) and the load tools come from
# bench/reference/reference.sh. Its scenario chain-squid is the reference user side (stunnel
# client + ssh -R + squid); chain-custom is `darorod start -f` against a local session service
# (bench/reference/lib/darorod_user_side.sh). The harness runs twice: OpenSSH's default mode and
# SSH_INTERACTIVE=1 (a tty, which turns TCP_NODELAY on in ssh and sshd: the tuned reference).
# At the end one table puts each figure of darorod beside both reference variants, with the
# ratio darorod ÷ the better reference and the goal.
#
#   bash bench/full_chain.sh            # installs, builds Release, 3 rounds per variant
#   QUICK=1 bash bench/full_chain.sh    # 1 round, 256 MiB transfers, 5 s wrk runs, short quiet waits
#
# Knobs: RUNS (3), QUICK (0), VARIANTS ("default interactive"), INSTALL (1), BUILD (1),
# BUILD_DIR (build-bench), DAROROD_BIN (BUILD_DIR/darorod), OUT (bench/out/full_chain-<time>),
# USER_CPUS (the user side's cores: "0,1" on a machine of four cores or more, as on a user's
# machine where the node is elsewhere; empty: no pinning) and NODE_CPUS (the node, the targets and
# the load tools: the other cores), and every knob of reference.sh (BIG_BYTES, WRK_DURATION,
# WRK_CONNS, ...) passes through.
# Everything runs on 127.0.0.1; processes are started and stopped by PID (see reference.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
PY=/usr/bin/python3

if [[ "${QUICK:-0}" == 1 ]]; then
  export RUNS=${RUNS:-1} BIG_BYTES=${BIG_BYTES:-268435456} WRK_DURATION=${WRK_DURATION:-5}
  export SPEED_SECONDS=${SPEED_SECONDS:-1} IPERF_SECONDS=${IPERF_SECONDS:-3}
  export QUIET_MAX_WAIT=${QUIET_MAX_WAIT:-3} QUIET_SCEN_BUDGET=${QUIET_SCEN_BUDGET:-10}
fi
export RUNS=${RUNS:-3}
VARIANTS=${VARIANTS:-default interactive}
BUILD_DIR=${BUILD_DIR:-build-bench}
OUT=${OUT:-$ROOT/bench/out/full_chain-$(date +%Y%m%d-%H%M%S)}

if [[ "${INSTALL:-1}" == 1 ]]; then WITH_BENCH=1 bash scripts/install-deps.sh; fi
if [[ "${BUILD:-1}" == 1 ]]; then
  BUILD_DIR=$BUILD_DIR bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release
fi
DAROROD_BIN=${DAROROD_BIN:-$ROOT/$BUILD_DIR/darorod}
[[ -x "$DAROROD_BIN" ]] || { echo "full_chain: no darorod at $DAROROD_BIN" >&2; exit 1; }
LABEL="darorod $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)"

ncpu=$(nproc)
if ((ncpu >= 4)); then USER_CPUS=${USER_CPUS-0,1} NODE_CPUS=${NODE_CPUS-2-$((ncpu - 1))}; fi
pin=()
if [[ -n "${USER_CPUS:-}" ]]; then
  export USER_EXEC="taskset -c $USER_CPUS"   # reference.sh puts it before every user:* process
  [[ -n "${NODE_CPUS:-}" ]] && pin=(taskset -c "$NODE_CPUS")   # the harness and all it starts
  echo "== full_chain: user side on cores $USER_CPUS, node, targets and load tools on ${NODE_CPUS:-any}" >&2
fi

mkdir -p "$OUT"
for variant in $VARIANTS; do
  case $variant in
    default) interactive=0 ;;
    interactive) interactive=1 ;;
    *) echo "full_chain: unknown variant $variant (default | interactive)" >&2; exit 1 ;;
  esac
  echo "== full_chain: variant $variant (SSH_INTERACTIVE=$interactive), RUNS=$RUNS, out $OUT/$variant" >&2
  SSH_INTERACTIVE=$interactive SCENARIOS="chain-squid chain-custom" \
  DAROROD_BIN="$DAROROD_BIN" USER_SIDE_CMD="bash $ROOT/bench/reference/lib/darorod_user_side.sh" \
  USER_SIDE_LABEL="$LABEL" OUT_DIR="$OUT/$variant" RESULTS_MD="$OUT/$variant/results.md" \
    "${pin[@]}" bash bench/reference/reference.sh
done

args=()
for variant in $VARIANTS; do args+=("$variant=$OUT/$variant"); done
"$PY" bench/full_chain_table.py --label "$LABEL" "${args[@]}" | tee "$OUT/table.md"
echo "full_chain: table in ${OUT#"$ROOT"/}/table.md, per-variant summaries in ${OUT#"$ROOT"/}/*/results.md" >&2
