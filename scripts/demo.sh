#!/usr/bin/env bash
# Sets up, builds and runs a short zel_machine session against our engine,
# showing each request and the server's replies and notifications.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Builds only the server and the engine libraries it runs on, showing each
# build step as it goes.
"$root/scripts/setup.sh" zel_machine
cd "$root"
exec .venv/bin/python json_rpc_server/demo/demo_session.py "${ZEL_BUILD_DIR:-build}/bin/zel_machine"
