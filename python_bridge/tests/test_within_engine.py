"""The module inside an engine process: the host runs a Python script on the
engine's own thread, and initialize joins that engine."""
import pytest

from conftest import require_host, run_in_host
from test_threads import (HEARTBEAT_WITHIN, LIMIT, MANY_STARTS, OTHER_THREAD_COMMANDS, SCENARIOS,
                          check_many_starts, check_other_thread_commands, check_scenario,
                          run_scenario)


@pytest.fixture(autouse=True)
def need_host():
    require_host()


def test_initialize_joins_the_hosting_engine(run_host):
    result = run_host("""
        import numpy as np
        print('host id', z.initialize(), word('ZELwithinZEL'), word('ZELstate'),
              word('ZELProcessID') >= 0)
        print(z.initialize(), word('ZELwithinZEL'))
        z.execute('v_host = 6*7')
        print('get', z.getVariable('v_host'))
        print('has', z.hasVariable('v_host'), z.hasVariable('never_set_here'))
        z.setVariable('v_py', np.arange(4, dtype=np.int16))
        print('sum', z.callFunction('sum', (z.getVariable('v_py'),)))
        print('kw', z.callFunction('modal', ('modal via a call',), {'title': 't'}))
        print('proc', z.callFunction('print', ('print via a call',)))
        print('state', word('ZELstate'))
        sys.stdout.flush()
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "host id None 1 2 True" in lines
    assert "None 1" in lines
    assert "get 42" in lines
    assert "has True False" in lines
    assert "sum 6" in lines
    assert "kw None" in lines
    assert "proc None" in lines
    # The call's events reach the host's client: notification was switched
    # on around the call.
    assert lines.count("modal via a call") == 1
    assert lines.count("print via a call") == 1
    assert "state 2" in lines


def test_within_engine_output_is_the_hosts(run_host):
    # The bridge registers no callback here: the engine writes its own
    # output, so the text appears once, not twice.
    result = run_host("""
        z.initialize()
        sys.stdout.flush()
        z.execute("print('hosted output')")
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.count("hosted output") == 1


def test_within_engine_methods_and_heap_counts(run_host):
    result = run_host("""
        z.initialize()
        z.execute("v_l = list(1, 2)")
        from conftest import engine_hvid, engine_core
        hvid = engine_hvid('V_L')
        print(z.callMethod('Add', (hvid, 3)))
        print([int(x) for x in z.getVariable('v_l')])
        z.heapIncrRefCount(hvid)
        z.execute('delete(v_l)')
        print(engine_core().ZEL_HeapVarHashFind(hvid) is not None)
        z.heapDecrRefCount(hvid)
        print(engine_core().ZEL_HeapVarHashFind(hvid) is None)
        sys.stdout.flush()
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[-4:] == ["None", "[1, 2, 3]", "True", "True"]


def test_cleanup_in_the_host_stops_the_joined_session(run_host):
    result = run_host("""
        z.initialize()
        print(z.cleanup(), word('ZELProcessID'), word('ZELwithinZEL'))
        print(error_of(z.execute, 'print(1)'))
        sys.stdout.flush()
    """)
    lines = result.stdout.splitlines()
    assert "None -1 1" in lines
    assert "Exception: ZEL is not initialized." in lines


def test_within_engine_failures_raise_with_the_engines_message(run_host):
    # Commands run nested on the engine's thread here, and calls without the
    # bracket: the failure and its message reach Python all the same.
    result = run_host("""
        import numpy as np
        z.initialize()
        for fn, args in [(z.execute, ("print(never_defined_here)",)),
                         (z.execute, ("v_s = = 1",)),
                         (z.callFunction, ("fail", ("failed inside",))),
                         (z.callFunction, ("no_such_routine_here", ())),
                         (z.callMethod, ("Add", (987654, 1)))]:
            print("raised", error_of(fn, *args))
        print("ok", z.execute("v_ok = 1"), z.callFunction("sum", (np.arange(3),)))
        z.setVariable("v_k", np.arange(3.0))
        print("keep", error_of(z.setVariable, "v_k", "a\\x00b"), z.getVariable("v_k").tolist())
        print("swap", z.callFunction("sum", (np.array([1.0, 2.0], ">f8"),)))
        sys.stdout.flush()
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    raised = [line for line in result.stdout.splitlines() if line.startswith("raised ")]
    assert len(raised) == 5, result.stdout
    for line, word in zip(raised, ["NEVER_DEFINED_HERE", "=", "failed inside",
                                   "NO_SUCH_ROUTINE_HERE", "987654"]):
        assert line.startswith("raised ZELError: "), line
        assert word in line
    lines = result.stdout.splitlines()
    assert "ok None 3" in lines
    assert "keep ValueError: Text for ZEL must not hold a NUL character. [0.0, 1.0, 2.0]" in lines
    assert "swap 3.0" in lines


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_within_engine_threads_take_turns_on_the_engine(name, tmp_path):
    check_scenario(run_scenario("within_engine", SCENARIOS[name], tmp_path))


def test_within_engine_other_threads_run_while_one_waits(tmp_path):
    # The script runs on the engine's thread: the command runs here, and
    # another thread's call waits for it.
    check_scenario(run_scenario("within_engine", HEARTBEAT_WITHIN, tmp_path), heartbeat=True)


def test_within_engine_eight_threads_starting_at_once_all_find_a_session(tmp_path):
    for _ in range(3):
        check_many_starts(run_in_host(MANY_STARTS, tmp_path, timeout=LIMIT))


def test_within_engine_commands_and_cleanup_from_another_thread_end(tmp_path):
    # The engine's thread runs this script: another thread's command runs
    # on that thread, and its cleanup leaves the engine to end after it.
    check_other_thread_commands(run_in_host(OTHER_THREAD_COMMANDS, tmp_path, timeout=LIMIT))
