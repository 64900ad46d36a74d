#!/usr/bin/env bash
# 4 MiB blob downloads and uploads through the hub, concurrency 1 and 8, beside nginx on the same files.
# Options: --seconds S per download run (default 3).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need nginx
build_targets tarvex-hub hub_bench
TARVEX_HUB_BIN="$BUILD/cmd/tarvex-hub/tarvex-hub" exec "$BUILD/bench/hub_bench" blobs "$@"
