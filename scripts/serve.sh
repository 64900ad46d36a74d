#!/usr/bin/env bash
# Installs what is missing, builds, and runs `tarvex-hub serve` with its defaults (extra
# arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
exec ./build/cmd/tarvex-hub/tarvex-hub serve "$@"
