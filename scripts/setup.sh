#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the hub needs.
# Idempotent; run as root on Debian 12. Packages already present are left alone.
set -euo pipefail

pkgs=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libsqlite3-dev libsimdjson-dev libsodium-dev zlib1g-dev libcli11-dev
  librust-blake3-dev b3sum
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 curl procps
)
if [ "${1:-}" = "--test" ] || [ "${1:-}" = "--all" ]; then
  pkgs+=(chromium nodejs nginx-light wrk)
fi
# bench/run.sh: nginx as the reference server and wrk as the load generator.
if [ "${1:-}" = "--bench" ]; then
  pkgs+=(nginx-light wrk)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
