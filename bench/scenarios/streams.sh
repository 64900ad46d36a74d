#!/usr/bin/env bash
# 10,000 open event streams on one server process: memory, threads, and one event's fan-out.
# Options: --streams N (default 10000).
# Runs the HTTP layer alone twice (a source polled on the I/O thread, as the dashboard's, and one
# polled on workers, as the API's with its role check), then the real hub when it is built.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
n=10000
while [ $# -gt 0 ]; do
  case "$1" in
    --streams) n="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build_targets http_bench_server sse_load
for mode in nonblocking blocking; do
  path=/events
  [ "$mode" = blocking ] && path="/events?blocking=1"
  port="$(free_port)"
  "$BUILD/bench/http_bench_server" "127.0.0.1:$port" >"$BENCH_TMP/srv-$mode.log" 2>&1 &
  srv_pid=$!
  BENCH_PIDS+=("$srv_pid")
  wait_port "$port"
  echo "scenario streams: $n event streams on http_bench_server, $mode source (no reference server)"
  "$BUILD/bench/sse_load" "127.0.0.1:$port" "$n" "$srv_pid" "$path"
  echo "  server peak RSS:       $(peak_rss_mb "$srv_pid")M"
  kill "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null || true
done
if build_targets tarvex-hub hub_bench 2>/dev/null &&
  "$BUILD/cmd/tarvex-hub/tarvex-hub" serve --help 2>/dev/null | grep -q -- --listen; then
  echo "scenario streams: $n GET /v1/events streams on tarvex-hub serve, one push"
  TARVEX_HUB_BIN="$BUILD/cmd/tarvex-hub/tarvex-hub" "$BUILD/bench/hub_bench" events --streams "$n" |
    sed 's/^/  /'
fi
