#!/usr/bin/env bash
# Installs the peer tools that the array, call and structured-data benchmarks
# compare against, apart from the tests: R with rpy2, GNU Octave with oct2py.
# They go into their own venv (<build>/peers-venv, made from the project's
# Python 3.13 with numpy), so the project's .venv stays as the tests expect.
# Each peer that cannot be installed is reported; the script still ends 0 so
# that the benchmarks run with what is there and name what is missing.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_BUILD_DIR:-build-bench}
venv="$root/$build/peers-venv"
base="$root/.venv/bin/python"
[ -x "$base" ] || { echo "setup_peers: run scripts/setup.sh first (no .venv)" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive
apt_ok=1
if ! command -v R >/dev/null || ! command -v octave-cli >/dev/null; then
  apt-get update -qq || apt_ok=0
fi
command -v R >/dev/null || apt-get install -y -qq r-base-core r-base-dev >/dev/null || echo "setup_peers: R (r-base-core) could not be installed"
command -v octave-cli >/dev/null || apt-get install -y -qq octave >/dev/null || echo "setup_peers: GNU Octave (octave) could not be installed"
[ "$apt_ok" = 1 ] || echo "setup_peers: apt-get update failed"

if [ ! -x "$venv/bin/python" ]; then
  # The base venv's interpreter, so that pythonzel313 (built for it) loads.
  real=$("$base" -c 'import sys; print(sys._base_executable)')
  "$real" -m venv "$venv" || { echo "setup_peers: cannot make $venv" >&2; exit 1; }
fi
"$venv/bin/python" -m pip install -q "numpy>=2,<3" || echo "setup_peers: numpy could not be installed"
if command -v R >/dev/null; then
  # rpy2 3.6 needs symbols of R 4.5; Debian 12 has R 4.2.  3.6 comes in two
  # packages that shadow 3.5's modules, so they go first.
  if "$venv/bin/python" -m pip show -q rpy2-rinterface >/dev/null 2>&1; then
    "$venv/bin/python" -m pip uninstall -q -y rpy2 rpy2-rinterface rpy2-robjects
  fi
  "$venv/bin/python" -m pip install -q "rpy2<3.6" || echo "setup_peers: rpy2 could not be installed"
fi
if command -v octave-cli >/dev/null; then
  "$venv/bin/python" -m pip install -q oct2py || echo "setup_peers: oct2py could not be installed"
fi
"$venv/bin/python" - <<'PY'
for name in ("rpy2.robjects", "oct2py"):
    try:
        __import__(name)
        print(f"setup_peers: {name.split('.')[0]} ready")
    except Exception as e:
        print(f"setup_peers: {name.split('.')[0]} NOT available: {type(e).__name__}: {e}")
PY
