#!/usr/bin/env bash
# Runs every benchmark and prints each figure beside its floor measured in
# the same run (and beside the peers R and Octave where bench/setup_peers.sh
# has installed them), then the figure of each goal again as one line
# `ratio <name> <value>`.  Prints figures only: nothing here passes or fails
# on a speed.  The run's lines also go to <build>/bench-results.md.
#   ./scripts/bench.sh            full sizes (about 3 minutes, more with peers)
#   ./scripts/bench.sh --quick    small sizes, a smoke run of the scripts
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ZEL_BUILD_DIR:-build-bench}
export ZEL_BUILD_DIR=$build
./scripts/setup.sh zel_machine pythonzel313 rpc_bench bench_echo_floor >/dev/null

python=.venv/bin/python
[ -x "$build/peers-venv/bin/python" ] && python=$build/peers-venv/bin/python
out="$build/bench-results.md"
raw="$build/bench-raw.txt"
{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$python" bench/pipe_bench.py "$build" "$@"
  PYTHONPATH="$build/python:python_bridge" "$python" bench/bridge_bench.py "$@"
} 2>&1 | sed '/^octave: /d; /^error: ignoring const execution_exception/d' | tee "$raw" |
  grep --line-buffered -v '^ratio '
{
  echo "Goals, each figure against its floor measured in this run:"
  grep '^ratio ' "$raw" || echo "(none: a benchmark failed)"
} | tee "$out.goals"
{ grep -v '^ratio ' "$raw"; cat "$out.goals"; } >"$out"
rm -f "$out.goals"
