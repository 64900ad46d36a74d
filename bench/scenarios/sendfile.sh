#!/usr/bin/env bash
# 4 MiB file downloads through the HTTP layer's sendfile path, beside nginx serving the same file.
# Options: --conns N (default 8), --seconds S per run (default 4), --rounds R (default 2),
# --size-kib K (default 4096).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
conns=8
secs=4
rounds=2
kib=4096
while [ $# -gt 0 ]; do
  case "$1" in
    --conns) conns="$2"; shift 2 ;;
    --seconds) secs="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --size-kib) kib="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
need wrk nginx
build_targets http_bench_server

mkdir -p "$BENCH_TMP/www"
head -c "$((kib * 1024))" /dev/urandom >"$BENCH_TMP/www/blob"
port="$(free_port)"
"$BUILD/bench/http_bench_server" "127.0.0.1:$port" --files "$BENCH_TMP/www" >"$BENCH_TMP/srv.log" 2>&1 &
srv_pid=$!
BENCH_PIDS+=("$srv_pid")
wait_port "$port"
nport="$(free_port)"
start_nginx "$nport" "$BENCH_TMP/www"

curl -fsS "http://127.0.0.1:$port/file/blob" | cmp - "$BENCH_TMP/www/blob"
wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$port/file/blob" >/dev/null
wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$nport/blob" >/dev/null
h_rps=0; n_rps=0
for round in $(seq 1 "$rounds"); do
  read -r rps p50 p99 tr <<<"$(wrk_figures "http://127.0.0.1:$port/file/blob" "$conns" "$secs")"
  if awk -v a="$rps" -v b="$h_rps" 'BEGIN{exit !(a>b)}'; then h_rps=$rps h_p50=$p50 h_p99=$p99 h_tr=$tr; fi
  read -r rps p50 p99 tr <<<"$(wrk_figures "http://127.0.0.1:$nport/blob" "$conns" "$secs")"
  if awk -v a="$rps" -v b="$n_rps" 'BEGIN{exit !(a>b)}'; then n_rps=$rps n_p50=$p50 n_p99=$p99 n_tr=$tr; fi
done
srv_rss="$(peak_rss_mb "$srv_pid")"

echo "scenario sendfile: GET of a ${kib} KiB file, $conns keep-alive connections, best of $rounds x ${secs}s"
printf '  %-22s %10s %10s %10s %10s %10s\n' "server" "req/s" "transfer" "p50" "p99" "peak RSS"
printf '  %-22s %10s %10s %10s %10s %9sM\n' "http_bench_server" "$h_rps" "$h_tr" "$h_p50" "$h_p99" "$srv_rss"
printf '  %-22s %10s %10s %10s %10s %10s\n' "nginx (sendfile on)" "$n_rps" "$n_tr" "$n_p50" "$n_p99" "-"
echo "  throughput ratio layer/nginx: $(ratio "$h_rps" "$n_rps")"
