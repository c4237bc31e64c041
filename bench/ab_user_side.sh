#!/usr/bin/env bash
# USER_SIDE_CMD that alternates between darorod builds, for A/B runs in one harness invocation:
#   DAROROD_BINS="old/darorod new/darorod" SCENARIOS="chain-squid chain-custom chain-custom" \
#   USER_SIDE_CMD="bash bench/ab_user_side.sh" bash bench/reference/reference.sh
# The n-th chain-custom scenario of the run uses build n mod (number of builds); bench/ab_table.py
# splits the rounds the same way. Everything else is bench/reference/lib/darorod_user_side.sh.
set -u
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
read -r -a bins <<<"${DAROROD_BINS:?DAROROD_BINS: the darorod builds to alternate}"
counter=$PERF_WORKDIR/../ab.count
n=$(cat "$counter" 2>/dev/null || echo 0)
echo $((n + 1)) >"$counter"
export DAROROD_BIN=${bins[$((n % ${#bins[@]}))]}
echo "[ab_user_side] scenario $n: $DAROROD_BIN" >&2
exec bash "$HERE/reference/lib/darorod_user_side.sh"
