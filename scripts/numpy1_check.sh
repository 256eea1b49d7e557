#!/usr/bin/env bash
# Builds pythonzel313 against numpy 1.x and runs the bridge's pytest suite
# with it.  No numpy 1.x wheel exists for Python 3.13, so this uses pyenv's
# latest Python 3.11 in a venv of its own (.venv-numpy1, numpy>=1.26,<2 and
# pytest) and a build folder of its own (ZEL_NUMPY1_BUILD_DIR, build-numpy1).
# The module is the same source as the 3.13 build: compiled at the numpy
# 1.22 API level, it must build and convert the same on numpy 1.x.
#   ./scripts/numpy1_check.sh [PYTEST ARGS...]
# Prints the numpy version, pytest's summary and the time of each stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ZEL_NUMPY1_BUILD_DIR:-build-numpy1}
venv=.venv-numpy1
start=$SECONDS

# cmake, ninja, g++, RapidJSON and GoogleTest come with the project's set-up.
if ! command -v ninja >/dev/null || ! command -v g++ >/dev/null ||
   [ ! -f /usr/include/rapidjson/document.h ] || [ ! -f /usr/include/gtest/gtest.h ]; then
  ./scripts/setup.sh >/dev/null
fi

if [ ! -x "$venv/bin/python" ]; then
  v=$(pyenv latest 3.11)
  py="$(pyenv root)/versions/$v/bin/python3"
  echo "numpy1: making $venv with $py"
  "$py" -m venv "$venv"
fi
if ! "$venv/bin/python" -c 'import numpy, pytest, sys; sys.exit(0 if numpy.__version__.startswith("1.") else 1)' 2>/dev/null; then
  "$venv/bin/python" -m pip install -q "numpy>=1.26,<2" pytest
fi
"$venv/bin/python" -c 'import sys, numpy; print(f"numpy1: Python {sys.version.split()[0]}, numpy {numpy.__version__}")'

source "$root/scripts/configure.sh"
read -r -a extra <<<"${ZEL_CMAKE_ARGS:-}"
zel_configure "$build" -S . -DZEL_PYTHON_VERSION=3.11 -DPython3_EXECUTABLE="$root/$venv/bin/python" \
  "${extra[@]}"
cmake --build "$build" --target pythonzel313
# The engine-process host is built on this Python too, so the tests inside
# an engine process run as well.  Should it not build, that is Python's
# version, not numpy's: those tests are then skipped (ZEL_HOST=none), the
# reason is printed, and every other test still runs.
host_log="$build/zel_host-build.log"
host="$root/$build/bin/zel_host"
if cmake --build "$build" --target zel_host >"$host_log" 2>&1; then
  echo "numpy1: zel_host built on this Python: the tests inside an engine process run too"
else
  echo "numpy1: zel_host does not build on this Python (first error below; whole log in $host_log);"
  echo "numpy1: the tests inside the engine-process host are skipped"
  grep -m1 'error:' "$host_log" || true
  host=none
fi
built=$SECONDS
echo "numpy1: set-up and build took $((built - start)) s"

status=0
PYTHONPATH="$root/$build/python:$root/python_bridge" ZEL_BUILD_DIR="$root/$build" \
ZEL_HOST="$host" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider python_bridge/tests "$@" || status=$?
echo "numpy1: tests took $((SECONDS - built)) s, $((SECONDS - start)) s in all"
exit "$status"
