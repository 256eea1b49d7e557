"""Shared fixtures of the pythonzel313 tests.

One engine session serves a whole pytest process: the module supports one
session per process lifetime, so the `zel` fixture initializes it once.
Tests that need a fresh process (the exit state, cleanup, import side
effects) run a small script with `run_python`; tests of the within-engine
mode run a script in the engine-process host with `run_in_host`.
"""
import os
import subprocess
import sys
import textwrap

import pytest

# Each subprocess gets this long before it counts as hung.
SUBPROCESS_TIMEOUT = 120


def _child_env():
    """The environment of a child process: ours, with the module's path."""
    env = dict(os.environ)
    env.setdefault("PYTHONUNBUFFERED", "1")
    return env


def run_python(code, timeout=SUBPROCESS_TIMEOUT, args=()):
    """Runs `code` (dedented) in a new Python process of this venv.

    Returns the CompletedProcess with text stdout and stderr.
    """
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True, text=True, timeout=timeout, env=_child_env())


def host_path():
    """The engine-process host program, or None when the build gives none."""
    path = os.environ.get("ZEL_HOST")
    if path and os.path.exists(path):
        return path
    build = os.environ.get("ZEL_BUILD_DIR")
    if build:
        candidate = os.path.join(build, "bin", "zel_host")
        if os.path.exists(candidate):
            return candidate
    return None


def run_in_host(code, tmp_path, timeout=SUBPROCESS_TIMEOUT):
    """Runs `code` (dedented) as a script inside the engine-process host."""
    host = host_path()
    if host is None:
        pytest.fail("ZEL_HOST does not name the engine-process host")
    script = tmp_path / "hosted_script.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([host, str(script)], capture_output=True, text=True,
                          timeout=timeout, env=_child_env(), cwd=str(tmp_path))


@pytest.fixture(scope="session")
def zel():
    """The module with its engine session started (once per process)."""
    import pythonzel313
    pythonzel313.initialize()
    yield pythonzel313
    pythonzel313.cleanup()


@pytest.fixture
def run_py():
    """`run_python` as a fixture."""
    return run_python


@pytest.fixture
def run_host(tmp_path):
    """`run_in_host` bound to the test's temporary folder."""
    def run(code, timeout=SUBPROCESS_TIMEOUT):
        return run_in_host(code, tmp_path, timeout)
    return run
