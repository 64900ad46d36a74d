# Helpers shared by the scenarios: building, free ports, a private nginx, wrk figures, RSS.
# Sourced by bench/scenarios/*.sh; ROOT is the repository, BUILD its build directory.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BENCH_TMP="$(mktemp -d /tmp/tarvex-bench.XXXXXX)"
BENCH_PIDS=()

bench_cleanup() {
  local p
  for p in "${BENCH_PIDS[@]:-}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT

need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || { echo "missing $t: run scripts/setup.sh --bench" >&2; exit 1; }
  done
}

build_targets() {
  [ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
  ninja -C "$BUILD" -j2 "$@" >/dev/null
}

# free_port: a loopback port on which nothing accepts now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# wait_port PORT: waits until something accepts on 127.0.0.1:PORT.
wait_port() {
  local i
  for i in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_nginx PORT ROOTDIR: nginx (two workers, like the machine's cores) serving ROOTDIR.
start_nginx() {
  local port="$1" docroot="$2" conf="$BENCH_TMP/nginx"
  mkdir -p "$conf/logs" "$conf/tmp"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat >"$conf/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $conf/nginx.pid;
error_log $conf/logs/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $conf/tmp;
  proxy_temp_path $conf/tmp;
  fastcgi_temp_path $conf/tmp;
  uwsgi_temp_path $conf/tmp;
  scgi_temp_path $conf/tmp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $docroot;
  }
}
CONF
  nginx -p "$conf" -c "$conf/nginx.conf" >/dev/null 2>&1 &
  BENCH_PIDS+=($!)
  wait_port "$port"
}

# wrk_figures URL CONNS SECONDS: prints "RPS P50 P99 MB/s" from one wrk run.
wrk_figures() {
  local out
  out="$(wrk -t2 -c"$2" -d"$3"s --latency "$1")"
  local rps p50 p99 tr
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  tr="$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")"
  echo "$rps $p50 $p99 $tr"
}

# peak_rss_mb PID: the peak resident set size of a running process, in MiB.
peak_rss_mb() {
  awk '/^VmHWM:/ {printf "%.1f", $2/1024}' "/proc/$1/status" 2>/dev/null || echo "?"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b+0 == 0) print "?"; else printf "%.2f", a/b }'; }
