"""The module inside an engine process: the host runs a Python script on the
engine's own thread, and initialize joins that engine."""
import pytest

from conftest import host_path


@pytest.fixture(autouse=True)
def need_host():
    if host_path() is None:
        pytest.fail("the engine-process host is not built (ZEL_HOST)")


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
