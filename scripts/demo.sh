#!/usr/bin/env bash
# Sets up, builds and runs a short zel_machine session against our engine,
# showing each request and the server's replies and notifications.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The smallest build: the server and the engine libraries it runs on,
# without the tests and the Python bridge (so neither GoogleTest nor the
# venv is needed), showing each build step as it goes.
ZEL_CMAKE_ARGS="${ZEL_CMAKE_ARGS:-} -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_PYTHON=OFF" \
  "$root/scripts/setup.sh" zel_machine
cd "$root"
# The session's driver needs only the standard library.
python=.venv/bin/python
[ -x "$python" ] || python=$(command -v python3)
exec "$python" json_rpc_server/demo/demo_session.py "${ZEL_BUILD_DIR:-build}/bin/zel_machine"
