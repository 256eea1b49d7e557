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


# Eight threads start the session at once; each then runs a command.  A
# call that finds another thread starting the session waits for that start.
MANY_STARTS = """
import threading
failures = []
ready = threading.Barrier(8)
def start_and_run(i):
    try:
        ready.wait()
        assert z.initialize() is None
        z.execute(f"v_start{i} = {i}")
        assert z.getVariable(f"v_start{i}") == i
    except BaseException as e:
        failures.append(repr(e))
threads = [threading.Thread(target=start_and_run, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("failures", failures)
sys.stdout.flush()
"""


def check_many_starts(result):
    assert result.returncode == 0, result.stdout + result.stderr
    assert "failures []" in result.stdout.splitlines(), result.stdout + result.stderr


# The same inside the engine-process host: test_within_engine.py.
def test_eight_threads_starting_at_once_all_find_a_session():
    for _ in range(3):
        check_many_starts(run_python(MANY_STARTS, timeout=LIMIT))


# A command and a session stop from a thread other than the one that
# started or joined the session: neither may wait for ever (inside the
# engine-process host the engine's thread runs this very script).
OTHER_THREAD_COMMANDS = """
import threading
z.initialize()
results = []
def record(fn, *args):
    try:
        results.append(fn(*args))
    except BaseException as e:
        results.append(f"{type(e).__name__}: {e}")
t = threading.Thread(target=record, args=(z.execute, "v_other = 6*7"))
t.start(); t.join(60)
print("execute waiting", t.is_alive(), results, z.getVariable("v_other"))
t = threading.Thread(target=record, args=(z.execute, "print(never_defined_other)"))
t.start(); t.join(60)
print("failure waiting", t.is_alive(), results[-1].split(":")[0])
t = threading.Thread(target=record, args=(z.cleanup,))
t.start(); t.join(60)
print("cleanup waiting", t.is_alive(), results[-1], word("ZELProcessID"))
print("after", error_of(z.execute, "print(1)"))
sys.stdout.flush()
"""


def check_other_thread_commands(result):
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "execute waiting False [None] 42" in lines, result.stdout + result.stderr
    assert "failure waiting False ZELError" in lines, result.stdout
    assert "cleanup waiting False None -1" in lines, result.stdout
    assert "after Exception: ZEL is not initialized." in lines, result.stdout


# The same inside the engine-process host: test_within_engine.py.
def test_commands_and_cleanup_from_another_thread_end():
    check_other_thread_commands(run_python(OTHER_THREAD_COMMANDS, timeout=LIMIT))
