#!/usr/bin/env bash
# 10,000 idle change-event streams on the hub, one push fanned out to all: delivery time, hub RSS.
# Options: --streams N (default 10000).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build_targets tarvex-hub hub_bench
TARVEX_HUB_BIN="$BUILD/cmd/tarvex-hub/tarvex-hub" exec "$BUILD/bench/hub_bench" events "$@"
