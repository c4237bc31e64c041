#!/usr/bin/env bash
# The main job: install, build, and show the client. Grows into a full session against the bundled
# lab emulator as the tunnel stages land.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
./build/darorod --version
./build/darorod --help
