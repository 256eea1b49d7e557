"""Several Python threads using the module at once.

Each scenario runs in a child process with a time limit, so that a freeze
fails the test instead of hanging the run: here in a hosted session (the
module starts the engine), and in test_within_engine.py inside the
engine-process host (the module joins the engine it runs in).  A thread that waits for the engine must let
the other Python threads run.
"""
import textwrap

import pytest

from conftest import run_in_host, run_python

# Generous for a loaded machine; a freeze never ends.
LIMIT = 300

COMMON = """
import threading
import time
import numpy as np
import zelpy
z.initialize()
failures = []

def in_thread(fn, *args):
    def body():
        try:
            fn(*args)
        except BaseException as e:
            failures.append(repr(e))
    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t

def finish(*threads):
    for t in threads:
        t.join()
    print("failures", failures)
    sys.stdout.flush()
"""

SCENARIOS = {
    "two_threads_calling": """
        def calls(tag):
            data = np.arange(10, dtype=np.int32)
            for i in range(2000):
                assert z.callFunction("sum", (data,)) == 45
                assert z.callFunction("str", (i,)).strip() == str(i)
        finish(in_thread(calls, 1), in_thread(calls, 2))
        print("calls done")
    """,
    "calls_while_variables_are_read": """
        z.execute("v_shared = ints(4, 3)")
        def calls():
            for i in range(2000):
                assert z.callFunction("count", (np.arange(7),)) == 7
        def gets():
            for i in range(2000):
                assert z.getVariable("v_shared").shape == (3, 4)
                assert z.hasVariable("v_shared")
        finish(in_thread(calls), in_thread(gets))
        print("calls done")
    """,
    "engine_objects_dropped_while_another_thread_calls": """
        def objects():
            for i in range(1000):
                obj = z.callFunction("new", ("THING",))
                assert isinstance(obj, zelpy.ZEL)
                del obj  # drops its engine reference (heapDecrRefCount)
        def calls():
            for i in range(2000):
                assert z.callFunction("list", (i, "x")) == [i, "x"]
        finish(in_thread(objects), in_thread(calls))
        print("calls done")
    """,
}

# A heartbeat thread ticks while another thread waits for the running
# command "wait(2)"; `waiting` is code that times its first wait for the
# engine with timed().
HEARTBEAT = """
    z.execute("v_beat = 17")
    ticks = []
    stop = threading.Event()
    def heartbeat():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)
    beat = in_thread(heartbeat)
    spans = []  # (start, end) of each wait for the engine
    def timed(fn, *args):
        start = time.monotonic()
        value = fn(*args)
        spans.append((start, time.monotonic()))
        return value
    {waiting}
    start, end = spans[0]
    during = [t for t in ticks if start <= t <= end]
    stop.set()
    finish(beat)
    # A thread that freezes the process stops the heartbeat for the wait.
    print("heartbeat", end - start < 0.5 or len(during) >= 5, end - start, len(during))
    print("calls done")
"""

# Hosted: the command runs on the engine's thread; this thread's call and
# look-up wait for it.
HEARTBEAT_HOSTED = HEARTBEAT.format(waiting="""waiter = in_thread(z.execute, "wait(2)")
    time.sleep(0.5)
    print("sum", timed(z.callFunction, "sum", (np.arange(4),)))
    print("value", z.getVariable("v_beat"))
    finish(waiter)""")

# Within the engine: this script runs on the engine's thread, so the command
# runs here and another thread's call waits for it.
HEARTBEAT_WITHIN = HEARTBEAT.format(waiting="""def late_call():
        time.sleep(0.5)
        print("sum", z.callFunction("sum", (np.arange(4),)))
        print("value", z.getVariable("v_beat"))
    caller = in_thread(late_call)
    timed(z.execute, "wait(2)")
    finish(caller)""")


def run_scenario(mode, code, tmp_path):
    """Runs a scenario in a hosted session ("hosted") or inside the
    engine-process host ("within_engine")."""
    text = COMMON + textwrap.dedent(code)
    if mode == "hosted":
        return run_python(text, timeout=LIMIT)
    return run_in_host(text, tmp_path, timeout=LIMIT)


def check_scenario(result, heartbeat=False):
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "failures []" in lines, result.stdout + result.stderr
    assert "calls done" in lines
    if heartbeat:
        assert "sum 6" in lines and "value 17" in lines
        assert any(line.startswith("heartbeat True") for line in lines), result.stdout


# The same scenarios inside the engine-process host: test_within_engine.py.

@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_threads_take_turns_on_the_engine(name, tmp_path):
    check_scenario(run_scenario("hosted", SCENARIOS[name], tmp_path))


def test_other_threads_run_while_one_waits_on_the_engine(tmp_path):
    check_scenario(run_scenario("hosted", HEARTBEAT_HOSTED, tmp_path), heartbeat=True)
