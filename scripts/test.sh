#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, e2e against the real binary, and
# the dashboard's browser test).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --test
if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules ]; then
  (cd tests/browser && npm ci --no-audit --no-fund)
fi
./scripts/build.sh
cd build
ctest --output-on-failure -j 2 --timeout 900
