#!/usr/bin/env bash
# Runs the bridge's pytest suite under valgrind and prints only what
# concerns our code: each memory error and each definitely lost block
# whose stack holds a frame of pythonzel313, libzel or libzel_kov.  The
# rest (CPython's and numpy's own, chiefly memory they keep until exit) is
# counted on one line, not shown.  Exit status 1 when anything of ours is
# reported.
#   ./scripts/valgrind_bridge.sh [PYTEST ARGS...]
# The arguments choose the tests (python_bridge/tests/test_calls.py, -k
# ...).  Without any: the whole suite but the tests that measure memory or
# time threads (python_bridge/tests -k "not leak and not thread"), which
# under valgrind would take hours; the rest takes a long while too.
# Needs ./scripts/setup.sh first; build folder: ZEL_BUILD_DIR (build).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ZEL_BUILD_DIR:-build}
if [ $# -eq 0 ]; then
  set -- python_bridge/tests -k "not leak and not thread"
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT

# Child processes that the tests start run without valgrind.
PYTHONPATH="$root/$build/python:$root/python_bridge" ZEL_BUILD_DIR="$root/$build" \
ZEL_HOST="$root/$build/bin/zel_host" PYTHONMALLOC=malloc \
  valgrind --leak-check=full --show-leak-kinds=definite --xml=yes --xml-file="$report" \
  --suppressions="$root/scripts/valgrind_bridge.supp" \
  .venv/bin/python -m pytest -q -p no:cacheprovider "$@"
tests=$?
.venv/bin/python scripts/valgrind_filter.py "$report"
found=$?
[ "$tests" -ne 0 ] && echo "valgrind: the tests failed (status $tests)"
exit $(( found != 0 || tests != 0 ))
