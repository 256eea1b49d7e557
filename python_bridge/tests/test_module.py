"""The module surface: import, initialize, execute, cleanup, the state
words, and the engine's output and modal messages on sys.stdout."""
import pytest

from conftest import engine_history, state_word

EXPECTED_METHODS = [
    ("execute", "Execute a command using the ZEL interpreter."),
    ("initialize", "Initialize the ZEL process."),
    ("cleanup", "Cleanup the ZEL process."),
    ("callFunction", "Call an ZEL function."),
    ("callMethod", "Call an ZEL method."),
    ("getVariable", "Retrieve a variable from ZEL."),
    ("hasVariable", "Test if an ZEL variable exists."),
    ("setVariable", "Set a variable in ZEL."),
    ("heapIncrRefCount", "Increment the ref count of an ZEL heap var."),
    ("heapDecrRefCount", "Decrement the ref count of an ZEL heap var."),
]


def lines_of(result):
    """The child's standard output as lines; fails with its stderr when it
    did not end with status 0."""
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


def test_module_doc_and_method_table():
    import pythonzel313
    assert pythonzel313.__doc__ == "Bridge from Python to ZEL."
    for name, doc in EXPECTED_METHODS:
        assert getattr(pythonzel313, name).__doc__ == doc
    public = sorted(n for n in dir(pythonzel313) if not n.startswith("__"))
    assert public == sorted([n for n, _ in EXPECTED_METHODS] + ["ZELError"])


def test_exported_symbols_visible_and_the_rest_hidden():
    import ctypes
    import pythonzel313
    lib = ctypes.CDLL(pythonzel313.__file__)
    for name in ("PyInit_pythonzel313", "ZELstate", "ZELProcessID", "ZELwithinZEL",
                 "ZEL_PythonFreeZELArrayCB"):
        assert hasattr(lib, name), name
    for name in ("registerCallbacks", "PyZEL_ToutFunc", "execute", "getZELVariable"):
        assert not hasattr(lib, name), name


def test_import_calls_nothing(run_py):
    out = lines_of(run_py("""
        import ctypes, os, sys
        tasks = len(os.listdir('/proc/self/task'))
        import pythonzel313
        lib = ctypes.CDLL(pythonzel313.__file__)
        print(*(ctypes.c_int32.in_dll(lib, n).value
                for n in ('ZELstate', 'ZELProcessID', 'ZELwithinZEL')))
        print('numpy' in sys.modules)
        print(len(os.listdir('/proc/self/task')) == tasks)
    """, prelude=False))
    assert out == ["0 -1 0", "False", "True"]


def test_initialize_twice_starts_one_session(run_py):
    out = lines_of(run_py("""
        import os
        print(z.initialize())
        first = word('ZELProcessID')
        tasks = len(os.listdir('/proc/self/task'))
        print(z.initialize())
        print(word('ZELProcessID') == first, first >= 0)
        print(len(os.listdir('/proc/self/task')) == tasks)
        print(word('ZELstate'), word('ZELwithinZEL'))
        z.execute('print(1+2)')
    """))
    assert out == ["None", "None", "True True", "True", "2 0", "3"]


def test_calls_before_initialize_are_refused(run_py):
    out = lines_of(run_py("""
        import numpy as np
        calls = [lambda: z.execute('print(1)'), lambda: z.getVariable('a'),
                 lambda: z.hasVariable('a'), lambda: z.setVariable('a', 1),
                 lambda: z.heapIncrRefCount(1), lambda: z.heapDecrRefCount(1),
                 lambda: z.callFunction('sum', (1,)), lambda: z.callMethod('Add', (1, 2))]
        for call in calls:
            print(error_of(call))
        print(word('ZELstate'), word('ZELProcessID'))
        z.initialize()
        print(word('ZELstate'))
        z.execute('print(40+2)')
    """))
    assert out[:8] == ["Exception: ZEL is not initialized."] * 8
    assert out[8:] == ["0 -1", "2", "42"]


def test_numpy_that_cannot_be_bound_refuses_the_session(run_py):
    result = run_py("""
        sys.modules['numpy._core._multiarray_umath'] = None
        sys.modules['numpy.core._multiarray_umath'] = None
        print(error_of(z.initialize))
        print(word('ZELstate'), word('ZELProcessID') >= 0)
        print(z.initialize())
        print(error_of(z.execute, 'print(1)'))
        print(error_of(z.getVariable, 'a'))
        z.cleanup()
    """)
    out = lines_of(result)
    assert out == ["ImportError: numpy._core.multiarray failed to import", "2 True", "None",
                   "Exception: ZEL is not initialized.", "Exception: ZEL is not initialized."]
    assert "ModuleNotFoundError" in result.stderr


def test_numpy_found_under_its_older_name(run_py):
    out = lines_of(run_py("""
        import numpy as np
        from numpy._core import _multiarray_umath as core
        sys.modules['numpy.core._multiarray_umath'] = core
        sys.modules['numpy._core._multiarray_umath'] = None
        print(z.initialize())
        z.execute('print(6*7)')
        z.cleanup()
    """))
    assert out == ["None", "42"]


def test_execute_prints_engine_output(zel, capsys):
    zel.execute("print(1+2)")
    zel.execute("print('text', 7)")
    assert capsys.readouterr().out.splitlines() == ["3", "text 7"]


@pytest.mark.parametrize("args, kwargs, silent", [
    (("print({n})", 1), {}, True),
    (("print({n})",), {"silent": 5}, True),
    ((), {"command": "print({n})", "silent": 1}, True),
    (("print({n})", 0), {}, False),
    (("print({n})",), {}, False),
])
def test_execute_silent_keeps_the_line_out_of_the_history(zel, capsys, args, kwargs, silent):
    marker = 1000 + len(engine_history(state_word(zel, "ZELProcessID")))
    args = tuple(a.format(n=marker) if isinstance(a, str) else a for a in args)
    kwargs = {k: (v.format(n=marker) if isinstance(v, str) else v) for k, v in kwargs.items()}
    assert zel.execute(*args, **kwargs) is None
    assert capsys.readouterr().out == f"{marker}\n"
    history = engine_history(state_word(zel, "ZELProcessID"))
    in_history = any(line.startswith(f"print({marker})") for line in history)
    assert in_history is not silent


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("print(1)", 1, 2), {}),
    ((5,), {}),
    (("print(1)", "loud"), {}),
    (("print(1)",), {"colour": 1}),
    (("print(1)\0",), {}),
])
def test_execute_refuses_bad_arguments(zel, capsys, args, kwargs):
    with pytest.raises(Exception) as info:
        zel.execute(*args, **kwargs)
    assert type(info.value) is Exception
    assert str(info.value) == "Unable to parse arguments."
    assert state_word(zel, "ZELstate") == 2
    assert capsys.readouterr().out == ""


# A failing command -> a word that the engine's message holds (its wording
# may change; the name it is about stays).
FAILING_COMMANDS = [
    ("print(undefined_name_here)", "UNDEFINED_NAME_HERE"),
    ("v_syntax = = 1", "="),
    ("fail('stopped on purpose')", "stopped on purpose"),
    ("no_such_procedure_here", "NO_SUCH_PROCEDURE_HERE"),
    ("v_bad = reshape(ints(6), 'x')", "RESHAPE"),
]


@pytest.mark.parametrize("command, word", FAILING_COMMANDS)
def test_failing_commands_raise_with_the_engines_message(zel, capsys, command, word):
    with pytest.raises(zel.ZELError) as info:
        zel.execute(command)
    assert word in str(info.value)
    assert isinstance(info.value, Exception)
    # The engine's error line still reaches the output, and the session
    # goes on: the next command succeeds and returns None.
    assert word in capsys.readouterr().out
    assert state_word(zel, "ZELstate") == 2
    assert zel.execute("print(5)") is None
    assert capsys.readouterr().out == "5\n"


def test_failure_of_a_silent_command_raises_too(zel, capsys):
    with pytest.raises(zel.ZELError, match="SILENT_UNDEFINED"):
        zel.execute("print(silent_undefined)", silent=1)
    capsys.readouterr()


def test_state_is_ready_between_calls(zel):
    zel.execute("print(1)")
    assert state_word(zel, "ZELstate") == 2
    assert state_word(zel, "ZELwithinZEL") == 0
    assert state_word(zel, "ZELProcessID") >= 0


def test_modal_message_text_as_a_line(zel, capsys):
    zel.execute("modal('Hello there', title='t', info=true)")
    zel.execute("modal('')")
    assert capsys.readouterr().out == "Hello there\n\n"


def test_output_without_line_end_and_length_0_writes_nothing(zel, capsys):
    # describe ends with the engine's flush: no text, no line end.
    zel.execute("v_describe = 5")
    zel.execute("describe(v_describe)")
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.endswith("\n")
    assert "V_DESCRIBE" in out and "INT32" in out


def test_print_of_an_empty_text_writes_an_empty_line(zel, capsys):
    zel.execute("print('')")
    assert capsys.readouterr().out == "\n"


def test_exit_state_refuses_everything_but_cleanup(run_py):
    out = lines_of(run_py("""
        z.initialize()
        z.execute('exit')
        print(word('ZELstate'))
        calls = [lambda: z.execute('print(1)'), z.initialize, lambda: z.getVariable('a'),
                 lambda: z.hasVariable('a'), lambda: z.setVariable('a', 1),
                 lambda: z.heapIncrRefCount(1), lambda: z.heapDecrRefCount(1),
                 lambda: z.callFunction('sum', (1,)), lambda: z.callMethod('Add', (1, 2))]
        for call in calls:
            print(error_of(call))
        print(word('ZELstate'))
        print(z.cleanup(), word('ZELProcessID'), word('ZELstate'))
        print(z.cleanup(), word('ZELProcessID'))
    """))
    assert out[0] == "4"
    assert out[1:10] == ["Exception: ZEL has exited."] * 9
    assert out[10:] == ["4", "None -1 4", "None -1"]


@pytest.mark.parametrize("ending", [
    "z.execute('exit(3)')",
    "z.execute(command='exit', silent=1)",
    "z.callFunction('exit', ())",
    "z.callFunction('exit', (2,))",
])
def test_exit_reported_during_a_function_is_kept(run_py, ending):
    out = lines_of(run_py(f"""
        z.initialize()
        {ending}
        print(word('ZELstate'), error_of(z.execute, 'print(1)'))
        z.cleanup()
    """))
    assert out == ["4 Exception: ZEL has exited."]


def test_initialize_from_two_threads_starts_one_session(run_py):
    out = lines_of(run_py("""
        import os, threading
        barrier = threading.Barrier(2)
        def start():
            barrier.wait()
            z.initialize()
        threads = [threading.Thread(target=start) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        first = word('ZELProcessID')
        z.initialize()
        print(first >= 0, word('ZELProcessID') == first)
        z.execute('print(2+2)')
        z.cleanup()
    """))
    assert out == ["True True", "4"]


def test_cleanup_twice_and_initialize_after_cleanup(run_py):
    out = lines_of(run_py("""
        print(z.cleanup(), word('ZELProcessID'))
        z.initialize()
        print(z.cleanup(), word('ZELProcessID'), word('ZELstate'))
        print(z.cleanup(), word('ZELProcessID'))
        print(z.initialize(), word('ZELProcessID'), word('ZELstate'))
        print(error_of(z.execute, 'print(1)'))
        print(error_of(z.getVariable, 'a'))
    """))
    assert out == ["None -1", "None -1 2", "None -1", "None -1 2",
                   "Exception: ZEL is not initialized.",
                   "Exception: ZEL is not initialized."]


def test_output_of_a_session_ends_before_python_prints_on(run_py):
    # The command has run when execute returns: its output comes first.
    out = lines_of(run_py("""
        z.initialize()
        for i in range(20):
            z.execute(f'print({i})')
            print('py', i)
        z.cleanup()
    """))
    expected = []
    for i in range(20):
        expected += [str(i), f"py {i}"]
    assert out == expected
