#!/usr/bin/env bash
# POST /v1/have with 10,000 hashes, half of them stored: latency per request.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build_targets tarvex-hub hub_bench
TARVEX_HUB_BIN="$BUILD/cmd/tarvex-hub/tarvex-hub" exec "$BUILD/bench/hub_bench" have "$@"
