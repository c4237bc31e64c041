#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in ${FUZZ_BUILD_DIR:-build-fuzz} and runs each
# one named on the command line (default: all of fuzz/*.cpp) for FUZZ_SECONDS (default 30), one at
# a time, on a working copy of its seed corpus in fuzz/out/<target>/corpus (kept between runs, so
# what one run finds seeds the next). FUZZ_RUNS caps the executions as well (fast parsers);
# FUZZ_NO_BUILD=1 runs the binaries already built.
# Fails when any target crashes, leaks, trips a sanitizer, times out, exits, or prints on stdout.
#   FUZZ_SECONDS=600 FUZZ_RUNS=10000000 bash scripts/fuzz.sh keystore pac_eval
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
FUZZ_RUNS=${FUZZ_RUNS:-0}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

if [[ "${FUZZ_NO_BUILD:-0}" != 1 ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DDAROROD_FUZZ=ON -DDAROROD_BUILD_TESTS=OFF >/dev/null
  # Quiet when it builds; the errors when it does not.
  if ! build_log=$(ninja -C "$BUILD_DIR" -j "${FUZZ_BUILD_JOBS:-2}" "${targets[@]/#/fuzz_}" 2>&1); then
    echo "fuzz targets do not build:" >&2
    grep -E -A3 'error|FAILED' <<<"$build_log" | head -n 40 >&2
    exit 1
  fi
fi

# The command-line target reads these as defaults; the fuzzer's environment must not decide.
unset BACKGROUNDINFO DAROROD_SECURITY_TOKEN DAROROD_OUTGOING_PROXY_PASSWORD
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
printf '%-18s %10s %6s %8s %7s %7s  %s\n' target execs secs exec/s cov ft result
for t in "${targets[@]}"; do
  bin="$BUILD_DIR/fuzz/fuzz_$t"
  out="fuzz/out/$t"
  mkdir -p "$out/corpus"
  cp -n "fuzz/corpus/$t/"* "$out/corpus/" 2>/dev/null || true
  args=(-max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 -max_len=16384
        -print_final_stats=1 -artifact_prefix="$out/")
  ((FUZZ_RUNS > 0)) && args+=(-runs="$FUZZ_RUNS")
  [[ -f "fuzz/$t.dict" ]] && args+=(-dict="fuzz/$t.dict")
  started=$(date +%s)
  rc=0
  "$bin" "${args[@]}" "$out/corpus" >"$out/stdout" 2>"$out/log" || rc=$?
  secs=$(($(date +%s) - started))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$out/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if ((rc != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$out/log"; then
    result="FAIL (rc=$rc, see $out/log)"
  elif [[ -s "$out/stdout" ]]; then
    result="FAIL (printed on stdout, see $out/stdout)"
  fi
  [[ $result == ok ]] || failed+=("$t")
  printf '%-18s %10s %6s %8s %7s %7s  %s\n' "$t" "${execs:-?}" "$secs" "$(( ${execs:-0} / (secs > 0 ? secs : 1) ))" \
    "${cov:-?}" "${ft:-?}" "$result"
done
if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
