#!/usr/bin/env bash
# GET /healthz over many keep-alive connections (wrk), beside nginx serving a small file.
# Options: --conns N (default 64), --seconds S per run (default 5), --rounds R (default 2),
# --layer (measure the HTTP layer alone even when the hub's serve command is built).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
conns=64
secs=5
rounds=2
layer=0
while [ $# -gt 0 ]; do
  case "$1" in
    --conns) conns="$2"; shift 2 ;;
    --seconds) secs="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --layer) layer=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
need wrk nginx

port="$(free_port)"
if [ "$layer" = 0 ] && build_targets tarvex-hub 2>/dev/null && "$BUILD/cmd/tarvex-hub/tarvex-hub" serve --help 2>/dev/null | grep -q -- --listen; then
  subject="tarvex-hub serve"
  "$BUILD/cmd/tarvex-hub/tarvex-hub" serve --data "$BENCH_TMP/data" --listen "127.0.0.1:$port" \
    >"$BENCH_TMP/hub.log" 2>&1 &
else
  # The serve command is not built yet: the same answer through the HTTP layer alone.
  build_targets http_bench_server
  subject="http_bench_server"
  "$BUILD/bench/http_bench_server" "127.0.0.1:$port" >"$BENCH_TMP/hub.log" 2>&1 &
fi
hub_pid=$!
BENCH_PIDS+=("$hub_pid")
wait_port "$port"

mkdir -p "$BENCH_TMP/www"
printf 'ok v2.2.0\n' >"$BENCH_TMP/www/healthz"
nport="$(free_port)"
start_nginx "$nport" "$BENCH_TMP/www"

# Short warm-up of both, then the measured runs.
wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$port/healthz" >/dev/null
wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$nport/healthz" >/dev/null
# Alternating rounds, best of each: the machine is shared, so one run alone says little.
h_rps=0; n_rps=0
for round in $(seq 1 "$rounds"); do
  read -r rps p50 p99 _ <<<"$(wrk_figures "http://127.0.0.1:$port/healthz" "$conns" "$secs")"
  if awk -v a="$rps" -v b="$h_rps" 'BEGIN{exit !(a>b)}'; then h_rps=$rps h_p50=$p50 h_p99=$p99; fi
  read -r rps p50 p99 _ <<<"$(wrk_figures "http://127.0.0.1:$nport/healthz" "$conns" "$secs")"
  if awk -v a="$rps" -v b="$n_rps" 'BEGIN{exit !(a>b)}'; then n_rps=$rps n_p50=$p50 n_p99=$p99; fi
done
hub_rss="$(peak_rss_mb "$hub_pid")"

echo "scenario healthz: GET /healthz, $conns keep-alive connections, best of $rounds x ${secs}s, wrk -t2"
printf '  %-22s %12s %10s %10s %10s\n' "server" "req/s" "p50" "p99" "peak RSS"
printf '  %-22s %12s %10s %10s %9sM\n' "$subject" "$h_rps" "$h_p50" "$h_p99" "$hub_rss"
printf '  %-22s %12s %10s %10s %10s\n' "nginx (static file)" "$n_rps" "$n_p50" "$n_p99" "-"
echo "  throughput ratio hub/nginx: $(ratio "$h_rps" "$n_rps")"
