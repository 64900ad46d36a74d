#!/usr/bin/env bash
# Runs one benchmark scenario: bench/run.sh <scenario> [options]. Each scenario is a script in
# bench/scenarios/; it builds what it needs, prints its figures beside a reference run made in
# the same invocation, and asserts nothing. bench/run.sh with no scenario lists them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scenario="${1:-}"
if [ -z "$scenario" ] || [ ! -f "$here/scenarios/$scenario.sh" ]; then
  echo "usage: bench/run.sh <scenario> [options]"
  echo "scenarios:"
  for f in "$here"/scenarios/*.sh; do
    printf '  %-12s %s\n' "$(basename "$f" .sh)" "$(sed -n 2p "$f" | sed 's/^# *//')"
  done
  [ -z "$scenario" ] && exit 0 || exit 2
fi
shift
exec bash "$here/scenarios/$scenario.sh" "$@"
