#!/usr/bin/env bash
# Sets up, builds and runs every test suite (GoogleTest and pytest) with ctest.
# Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
build=${ZEL_BUILD_DIR:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

set +e
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e

# The pytest suites run as single ctest entries: show their own summaries too,
# then ctest's again so that it stays the last word.
echo
echo "pytest summaries:"
grep -E '^(=+ )?[0-9]+ (passed|failed|errors?)(,.*)? in [0-9.]+s( =+)?$' "$build/Testing/Temporary/LastTest.log" || true
grep -E 'tests passed|tests failed out of' "$log" | tail -n 1
exit "$rc"
