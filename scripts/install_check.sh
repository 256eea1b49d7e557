#!/usr/bin/env bash
# The builds a packager or a user with an installed engine takes, checked
# the way they would take them:
#   install   `cmake --install` of the project's build into a fresh prefix:
#             the installed zel_machine runs a session, and pythonzel313 (with
#             zelpy) imports from the prefix and runs on the prefix's engine.
#   external  our engine alone installed into a prefix (component "engine":
#             headers, libzel, libzel_kov, zel_host), the deliverables built
#             against it with -DZEL_ENGINE_ROOT in a folder of their own, and
#             the server's and the bridge's suites run there.  The two tests
#             of the server's 60-second input limit are left to the main run:
#             they time the server alone, not its engine.
#   smallest  zel_machine configured and built without the tests and the
#             Python bridge, with GoogleTest and Python hidden from CMake.
# Folders: the project's build (ZEL_BUILD_DIR, build: the installed files
# are built there, as scripts/test.sh then uses it) and
# ZEL_INSTALL_CHECK_DIR (build-install) for the prefixes and the two builds.
# More CMake arguments: ZEL_CMAKE_ARGS.  Prints the time of each stage.
#   ./scripts/install_check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ZEL_BUILD_DIR:-build}
work=${ZEL_INSTALL_CHECK_DIR:-build-install}
source "$root/scripts/configure.sh"
read -r -a extra <<<"${ZEL_CMAKE_ARGS:-}"
python=$root/.venv/bin/python
start=$SECONDS
stamp() { echo "install: $1 took $((SECONDS - start)) s"; start=$SECONDS; }

# Everything that is installed, in the project's build.
./scripts/setup.sh zel zel_kov zel_host zel_machine zel_url_scheme pythonzel313
rm -rf "$work/prefix" "$work/engine"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake --install "$build" --prefix "$work/engine" --component engine >/dev/null
stamp "building and installing"

# A session of the installed server, and the module imported from the
# prefix, both away from the build folder.
site=$(grep -m1 '^ZEL_PYTHON_INSTALL_DIR:' "$build/CMakeCache.txt" | cut -d= -f2-)
prefix=$(cd "$work/prefix" && pwd)
(cd /tmp && "$python" - "$prefix/bin/zel_machine" <<'EOF'
import json, subprocess, sys
server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def send(message):
    server.stdin.write(json.dumps(message).encode())
    server.stdin.flush()
def until(method):
    text, depth = bytearray(), 0
    while True:
        byte = server.stdout.read(1)
        if not byte:
            sys.exit(f"install: the installed zel_machine ended before {method}")
        if byte == b"{":
            depth += 1
        if depth:
            text += byte
        if byte == b"}":
            depth -= 1
            if depth == 0:
                message = json.loads(text)
                text.clear()
                if message.get("method") == method:
                    return message
until("serverReady")
send({"jsonrpc": "2.0", "method": "exec", "params": "print(6 * 7)"})
printed = until("tout")["params"]["s"]
send({"jsonrpc": "2.0", "method": "exit"})
until("serverExit")
server.stdin.close()
status = server.wait(30)
if printed != "42" or status not in (0, 252):
    sys.exit(f"install: the installed zel_machine printed {printed!r} and ended with {status}")
print(f"install: {sys.argv[1]} ran a session (printed {printed}, status {status})")
EOF
)
(cd /tmp && PYTHONPATH="$prefix/$site" "$python" - "$prefix" <<'EOF'
import sys
import pythonzel313 as z, zelpy
prefix = sys.argv[1]
z.initialize()
z.execute("x = 6 * 7")
value = z.getVariable("x")
engine = [line.split()[-1] for line in open("/proc/self/maps") if "/libzel.so" in line]
z.cleanup()
for path in (z.__file__, zelpy.__file__, engine[0] if engine else ""):
    if not path.startswith(prefix + "/"):
        sys.exit(f"install: {path!r} is not in the prefix {prefix}")
if value != 42:
    sys.exit(f"install: the installed module read {value!r}")
print(f"install: pythonzel313 and zelpy import from {prefix} and run on {engine[0]}")
EOF
)
stamp "checking the installed files"

# The deliverables against our engine installed on its own.
engine=$(cd "$work/engine" && pwd)
zel_configure "$work/clients" -S . -DPython3_EXECUTABLE="$python" -DZEL_ENGINE_ROOT="$engine" "${extra[@]}"
cmake --build "$work/clients" --target zel_machine_tests pythonzel313
if [ -n "$(find "$work/clients" -name 'libzel*.so*' -print -quit)" ]; then
  echo "install: the build against an installed engine made an engine library" >&2
  exit 1
fi
stamp "building the deliverables against $engine"
log="$work/clients/ctest.log"
if ! ctest --test-dir "$work/clients" --output-on-failure --no-tests=error -j "$(nproc)" \
       -L 'server|bridge' -E '^ProcessSilence\.' >"$log" 2>&1; then
  cat "$log"
  echo "install: FAILED: the suites against the installed engine (log: $log)"
  exit 1
fi
grep -h -E '^(=+ )?[0-9]+ (passed|failed)|tests passed' \
  "$work/clients/Testing/Temporary/LastTest.log" "$log"
stamp "the server's and the bridge's suites against $engine"

# zel_machine on its own: neither GoogleTest nor Python is looked for.
zel_configure "$work/smallest" -S . --no-warn-unused-cli -DZEL_ENGINE_ROOT="$engine" -DZEL_BUILD_TESTS=OFF \
  -DZEL_BUILD_PYTHON=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON "${extra[@]}"
cmake --build "$work/smallest" --target zel_machine zel_url_scheme
stamp "zel_machine without tests and Python"
echo "install: passed"
