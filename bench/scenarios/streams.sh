#!/usr/bin/env bash
# 10,000 open event streams on one server process: memory, threads, and one event's fan-out.
# Options: --streams N (default 10000).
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
port="$(free_port)"
"$BUILD/bench/http_bench_server" "127.0.0.1:$port" >"$BENCH_TMP/srv.log" 2>&1 &
srv_pid=$!
BENCH_PIDS+=("$srv_pid")
wait_port "$port"
echo "scenario streams: $n event streams on http_bench_server (no reference server)"
"$BUILD/bench/sse_load" "127.0.0.1:$port" "$n" "$srv_pid"
echo "  server peak RSS:       $(peak_rss_mb "$srv_pid")M"
