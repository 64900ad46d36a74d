#!/usr/bin/env bash
# fsck throughput (MB/s) over generated blobs, beside b3sum hashing the same files in the same run.
# Options: --count N blobs (default 2048), --size BYTES each (default 524288), --rounds R (2).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
count=2048
size=524288
rounds=2
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
need b3sum
build_targets maintenance_bench tarvex-hub
data="$BENCH_TMP/data"
"$BUILD/bench/maintenance_bench" blobs "$data" "$count" "$size"
find "$data/blobs" -type f ! -name '.*' | sort >"$BENCH_TMP/files"
mb=$(awk -v c="$count" -v s="$size" 'BEGIN { printf "%.1f", c * s / 1e6 }')

now() { date +%s.%N; }
# Warm the page cache for both, then alternate, best of each: the machine is shared.
xargs -a "$BENCH_TMP/files" cat >/dev/null
best_fsck=0; best_b3=0
for round in $(seq 1 "$rounds"); do
  t0=$(now)
  "$BUILD/cmd/tarvex-hub/tarvex-hub" fsck --data "$data" >/dev/null
  t1=$(now)
  xargs -a "$BENCH_TMP/files" b3sum --no-names >/dev/null
  t2=$(now)
  f=$(awk -v a="$t0" -v b="$t1" -v m="$mb" 'BEGIN { printf "%.0f", m / (b - a) }')
  b=$(awk -v a="$t1" -v b="$t2" -v m="$mb" 'BEGIN { printf "%.0f", m / (b - a) }')
  [ "$f" -gt "$best_fsck" ] && best_fsck=$f
  [ "$b" -gt "$best_b3" ] && best_b3=$b
done
echo "scenario fsck: $count blobs of $size bytes ($mb MB), page cache warm, best of $rounds"
printf '  %-28s %10s\n' "tool" "MB/s"
printf '  %-28s %10s\n' "tarvex-hub fsck" "$best_fsck"
printf '  %-28s %10s\n' "b3sum (same files)" "$best_b3"
echo "  throughput ratio fsck/b3sum: $(ratio "$best_fsck" "$best_b3")"
