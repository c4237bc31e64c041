#!/usr/bin/env bash
# Installs what the project needs, builds, and runs every test: unit tests (CTest) and the
# end-to-end suite (pytest against the real binary and real peers on loopback).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR="$BUILD_DIR" bash scripts/build.sh "$@"
# Tests that start servers use ports the system hands out, so two at a time are safe on 2 cores.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j 2 --timeout 600
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  DAROROD_BIN="$PWD/$BUILD_DIR/darorod" /usr/bin/python3 -m pytest -q tests/e2e
fi
