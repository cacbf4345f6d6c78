#!/usr/bin/env bash
# A one-shot verb's start-up against the interpreter's own: `kelu-host status` (against a run folder with no
# daemon, so the figure is the start, the parsing and one refused connection) and `python3 -c pass`, run in
# turn, 15 runs each, with farm-bench. Quote the median ratio A/B; the goal is 1.5 or less.
#     bench/startup/bench_verb_start.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v farm-bench >/dev/null || { echo "bench_verb_start: farm-bench is not on PATH" >&2; exit 1; }
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
# The verb's exit status is 3 (no daemon); farm-bench times it all the same.
exec farm-bench -n "${1:-15}" --warmup 2 --vs 'python3 -c pass' -- \
  python3 "$root/tools/kelu-host" status --run-dir "$empty"
