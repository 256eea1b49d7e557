#!/usr/bin/env bash
# Sets up, builds and runs every test suite (GoogleTest and pytest) with ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
ctest --test-dir "${ZEL_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"
