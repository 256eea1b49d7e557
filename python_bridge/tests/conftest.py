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

# Put before every child script: the module, its exported state words read
# through ctypes, and a helper that names the error a call raises.
SCRIPT_PRELUDE = """\
import ctypes
import sys
import pythonzel313 as z
_lib = ctypes.CDLL(z.__file__)
def word(name):
    return ctypes.c_int32.in_dll(_lib, name).value
def error_of(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    return "no error"
"""


def _child_env():
    """The environment of a child process: ours, with the module's path."""
    env = dict(os.environ)
    env.setdefault("PYTHONUNBUFFERED", "1")
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    return env


def run_python(code, timeout=SUBPROCESS_TIMEOUT, args=(), prelude=True, env=None):
    """Runs `code` (dedented) in a new Python process of this venv, after
    SCRIPT_PRELUDE unless prelude is false; `env` adds to its environment.

    Returns the CompletedProcess with text stdout and stderr.
    """
    text = (SCRIPT_PRELUDE if prelude else "") + textwrap.dedent(code)
    return subprocess.run(
        [sys.executable, "-c", text, *args],
        capture_output=True, text=True, timeout=timeout, env={**_child_env(), **(env or {})})


def host_path():
    """The engine-process host program, or None when the build gives none."""
    path = os.environ.get("ZEL_HOST")
    if path == "none":
        return None
    if path and os.path.exists(path):
        return path
    build = os.environ.get("ZEL_BUILD_DIR")
    if build:
        candidate = os.path.join(build, "bin", "zel_host")
        if os.path.exists(candidate):
            return candidate
    return None


def require_host():
    """The engine-process host program.  Without it the test fails, unless
    ZEL_HOST is "none": the engine installation has no host, and the test
    is skipped."""
    host = host_path()
    if host is None:
        if os.environ.get("ZEL_HOST") == "none":
            pytest.skip("the engine installation has no engine-process host (ZEL_HOST=none)")
        pytest.fail("the engine-process host is not built (ZEL_HOST)")
    return host


def run_in_host(code, tmp_path, timeout=SUBPROCESS_TIMEOUT, prelude=True):
    """Runs `code` (dedented) as a script inside the engine-process host,
    after SCRIPT_PRELUDE unless prelude is false."""
    host = require_host()
    script = tmp_path / "hosted_script.py"
    script.write_text((SCRIPT_PRELUDE if prelude else "") + textwrap.dedent(code))
    return subprocess.run([host, str(script)], capture_output=True, text=True,
                          timeout=timeout, env=_child_env(), cwd=str(tmp_path))


@pytest.fixture(scope="session")
def zel():
    """The module with its engine session started (once per process)."""
    import pythonzel313
    pythonzel313.initialize()
    yield pythonzel313
    pythonzel313.cleanup()


def state_word(module, name):
    """An exported state word of the loaded module, read through ctypes."""
    import ctypes
    return ctypes.c_int32.in_dll(ctypes.CDLL(module.__file__), name).value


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


def engine_library(name):
    """An engine library (e.g. "libzel") as loaded in this process, through
    ctypes."""
    import ctypes
    path = None
    with open("/proc/self/maps") as maps:
        for line in maps:
            file = line.split()[-1]
            if file.endswith(f"/{name}.so") or f"/{name}.so." in file:
                path = file
                break
    if path is None:
        pytest.fail(f"{name}.so is not loaded")
    return ctypes.CDLL(path)


def engine_core():
    """The engine's core library with the heap look-up typed:
    ZEL_HeapVarHashFind(hvid) is None when the heap variable does not
    exist."""
    import ctypes
    core = engine_library("libzel")
    core.ZEL_HeapVarHashFind.restype = ctypes.c_void_p
    core.ZEL_HeapVarHashFind.argtypes = [ctypes.c_uint32]
    return core


def engine_history(client_id):
    """The session's command history lines, read through the engine's
    client interface."""
    import ctypes
    kov = engine_library("libzel_kov")
    kov.KOV_GetRecallHistory.restype = ctypes.POINTER(ctypes.c_char_p)
    kov.KOV_GetRecallHistory.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_int)]
    count = ctypes.c_int(0)
    lines = kov.KOV_GetRecallHistory(client_id, ctypes.byref(count))
    return [lines[i].decode() for i in range(count.value)]


def engine_hvid(name):
    """The heap id held by the engine's object variable `name` (main level),
    read from its record; fails when it holds no object reference."""
    import ctypes
    core = engine_core()
    core.ZEL_FindNamedVariableLevel.restype = ctypes.c_void_p
    core.ZEL_FindNamedVariableLevel.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    address = core.ZEL_FindNamedVariableLevel(name.encode(), 0, 0)
    assert address, f"no engine variable {name}"
    record = (ctypes.c_uint8 * 24).from_address(address)
    assert record[0] == 11, f"{name} holds no object reference"
    return ctypes.c_uint32.from_address(address + 8).value
