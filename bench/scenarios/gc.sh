#!/usr/bin/env bash
# gc sweeps over a million chunk rows and 10,000 snapshots, beside the bare unlinks of as many files.
# Options: --chunks N (default 1000000), --snapshots N (10000), --shares N (100),
# --prune PCT of each share's snapshots removed by the second sweep (10),
# --stress R: also run the concurrent push/sweep stress tests with R pushes per pusher.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
chunks=1000000
snapshots=10000
shares=100
prune=10
stress=0
while [ $# -gt 0 ]; do
  case "$1" in
    --chunks) chunks="$2"; shift 2 ;;
    --snapshots) snapshots="$2"; shift 2 ;;
    --shares) shares="$2"; shift 2 ;;
    --prune) prune="$2"; shift 2 ;;
    --stress) stress="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build_targets maintenance_bench
echo "scenario gc: $chunks chunk rows and blobs, $snapshots snapshots, $shares shares"
"$BUILD/bench/maintenance_bench" gc "$BENCH_TMP/data" "$chunks" "$snapshots" "$shares" "$prune"
if [ "$stress" -gt 0 ]; then
  build_targets gc_stress_test gc_e2e_test tarvex-hub
  echo "stress: $stress pushes per pusher against in-process and separate gc sweeps"
  TARVEX_GC_STRESS_ROUNDS="$stress" "$BUILD/tests/gc_stress_test" | grep -E '^pushes|PASSED|FAILED'
  echo "stress through the API: serve's timer and gc processes beside pushes"
  TARVEX_GC_STRESS_ROUNDS="$stress" "$BUILD/tests/gc_e2e_test" \
    --gtest_filter='*TimerAndGcProcesses*' | grep -E '^pushes|PASSED|FAILED'
fi
