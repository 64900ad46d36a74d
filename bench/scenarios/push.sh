#!/usr/bin/env bash
# Pushes of manifests naming 100,000 stored chunks (first push records every chunk row).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
build_targets tarvex-hub hub_bench
TARVEX_HUB_BIN="$BUILD/cmd/tarvex-hub/tarvex-hub" exec "$BUILD/bench/hub_bench" push "$@"
