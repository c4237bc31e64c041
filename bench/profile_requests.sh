#!/usr/bin/env bash
# Where darorod's CPU goes per small request: the reference harness's chain-custom scenario with
# 1 KiB GETs at WRK_CONNS connections, and perf recording darorod (DWARF call graphs) for
# PERF_SECONDS once the load has run for 3 s. Prints the share of each part of the program
# (bench/profile_categories.py) and keeps perf.data in OUT for a closer look.
#
#   DAROROD_BIN=build-bench/darorod bash bench/profile_requests.sh
#
# Knobs: DAROROD_BIN (required, a Release build), WRK_CONNS (64), PERF_SECONDS (6), OUT (a new
# temporary directory).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BIN="$(realpath "${DAROROD_BIN:?DAROROD_BIN: the darorod build to profile}")"
OUT=${OUT:-$(mktemp -d /tmp/darorod-profile.XXXXXX)}
PERF_SECONDS=${PERF_SECONDS:-6}
mkdir -p "$OUT"

# Waits for the load generator and records the client; both found by PID, nothing killed by name.
record() {
  for _ in $(seq 1 1200); do
    local wrk client
    wrk=$(pgrep -x wrk | head -1 || true)
    client=$(pgrep -f -- "^$BIN start" | head -1 || true)
    if [[ -n "$wrk" && -n "$client" ]]; then
      sleep 3
      perf record -F 499 --call-graph dwarf,32768 -p "$client" -o "$OUT/perf.data" -- sleep "$PERF_SECONDS" \
        2>"$OUT/perf.log"
      return
    fi
    sleep 0.5
  done
}
record &
recorder=$!

DAROROD_BIN="$BIN" SCENARIOS="chain-custom" USER_SIDE_CMD="bash $HERE/reference/lib/darorod_user_side.sh" \
  RUNS=1 BIG_BYTES=16777216 WRK_CONNS="${WRK_CONNS:-64}" WRK_DURATION=$((PERF_SECONDS + 10)) SPEED_SECONDS=1 \
  IPERF_SECONDS=1 QUIET_MAX_WAIT=3 QUIET_SCEN_BUDGET=10 OUT_DIR="$OUT/out" RESULTS_MD="$OUT/results.md" \
  bash "$HERE/reference/reference.sh" >"$OUT/harness.log" 2>&1
wait "$recorder"
grep -E "wrk\.c[0-9]+\.(rps|cpu_us_per_req)" "$OUT/harness.log" | sed 's/^\[[^]]*\] *//'
perf script -i "$OUT/perf.data" -F comm,ip,sym,dso 2>/dev/null | /usr/bin/python3 "$HERE/profile_categories.py"
echo "perf data: $OUT/perf.data"
