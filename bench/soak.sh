#!/usr/bin/env bash
# Soak of darorod through the whole lab chain: SOAK_SECONDS (default 3600) of steady load with every
# byte checked, darorod's RSS and descriptor count sampled every 10 s into bench/out/soak-<stamp>.csv,
# a verdict at the end (RSS within ±5 % of the post-warm-up median, descriptors flat).
#
#   bash bench/soak.sh                 # in the foreground, output also in bench/out/soak-<stamp>.log
#   bash bench/soak.sh --background    # detached with nohup; prints the log path and the end time
#
# Knobs (environment): SOAK_SECONDS, SOAK_CONCURRENCY (32), SOAK_PAUSE_MS (pause of each worker
# between connections), SOAK_WARMUP_SECONDS (300, a quarter of runs under 20 min), NO_BUILD=1,
# DAROROD_BIN. Everything runs on 127.0.0.1 and is stopped by PID when the run ends.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/out
export CHURN_STAMP=${CHURN_STAMP:-$(date +%Y%m%d-%H%M%S)}
export SOAK_SECONDS=${SOAK_SECONDS:-3600}
LOG=bench/out/soak-$CHURN_STAMP.log

if [[ "${1:-}" == "--background" ]]; then
  nohup /usr/bin/python3 bench/churn.py soak >"$LOG" 2>&1 </dev/null &
  echo "soak running as PID $! (stop it with: kill $!); log $LOG, samples bench/out/soak-$CHURN_STAMP.csv"
  echo "load ends about $(date -d "+$SOAK_SECONDS seconds" '+%H:%M:%S') plus build and start-up"
  exit 0
fi
/usr/bin/python3 bench/churn.py soak 2>&1 | tee "$LOG"
exit "${PIPESTATUS[0]}"
