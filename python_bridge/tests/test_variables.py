"""Engine variables by name, system variables, and heap reference counts."""
import copy
import gc
import pickle

import numpy as np
import pytest

from conftest import engine_core, state_word


def error_text(fn, *args):
    """The message of the exception that fn(*args) raises (type checked)."""
    with pytest.raises(Exception) as info:
        fn(*args)
    return f"{type(info.value).__name__}: {info.value}"


def test_set_then_read_in_the_engine_and_back(zel, capsys):
    zel.setVariable("v_int", 41)
    zel.execute("print(v_int + 1)")
    assert capsys.readouterr().out == "42\n"
    assert zel.getVariable("v_int") == 41
    assert zel.hasVariable("v_int") is True


def test_variable_made_by_a_command(zel):
    zel.execute("v_cmd = ints(3, 2)")
    got = zel.getVariable("v_cmd")
    assert isinstance(got, np.ndarray)
    assert got.shape == (2, 3)
    assert got.tolist() == [[0, 1, 2], [3, 4, 5]]


def test_names_ignore_case(zel):
    zel.setVariable("MiXeD", 3)
    assert zel.getVariable("mixed") == 3
    assert zel.hasVariable("MIXED")


def test_set_replaces_the_old_value(zel):
    zel.setVariable("v_replace", "first")
    zel.setVariable("v_replace", [1, 2])
    assert zel.getVariable("v_replace") == [1, 2]


@pytest.mark.parametrize("name", ["@pi", "@version"])
def test_system_variables_read_and_tested(zel, name):
    assert zel.hasVariable(name) is True
    value = zel.getVariable(name)
    assert value is not None
    if name == "@pi":
        assert value == pytest.approx(np.pi)
    else:
        assert list(value) == ["NUMBER", "CPU", "SYSTEM", "ADDRESS_BITS"]
        assert value["NUMBER"] and value["SYSTEM"] and value["ADDRESS_BITS"] == 64


def test_system_variable_temporaries_are_given_back(run_py, tmp_path):
    # @dir comes as a new temporary on each read; a long working directory
    # makes each one large enough that keeping them would show in the RSS.
    deep = tmp_path
    for i in range(12):
        deep = deep / (f"{i:02d}" + "d" * 200)
    deep.mkdir(parents=True)
    result = run_py(f"""
        import os
        os.chdir({str(deep)!r})
        z.initialize()
        def rss():
            with open('/proc/self/statm') as statm:
                return int(statm.read().split()[1]) * 4096
        for _ in range(200):
            z.getVariable('@dir')
        before = rss()
        for _ in range(20000):
            assert z.getVariable('@dir') == os.getcwd()
        print((rss() - before) // (1024 * 1024))
        print(z.getVariable('@version')['NUMBER'] == z.getVariable('@version')['NUMBER'])
        z.cleanup()
    """)
    assert result.returncode == 0, result.stderr
    grown_mb, same = result.stdout.split()
    assert int(grown_mb) < 16
    assert same == "True"


def test_undefined_variables(zel):
    assert zel.hasVariable("never_assigned_anywhere") is False
    assert error_text(zel.getVariable, "never_assigned_anywhere") == \
        "Exception: ZEL variable does not exist."
    assert error_text(zel.getVariable, "@no_such_sysvar") == \
        "Exception: ZEL variable does not exist."
    assert zel.hasVariable("@no_such_sysvar") is False
    assert state_word(zel, "ZELstate") == 2


def test_null_value_is_defined(zel):
    zel.execute("v_null = null")
    assert zel.hasVariable("v_null") is True
    assert zel.getVariable("v_null") is None


@pytest.mark.parametrize("bad, error", [
    (np.zeros(3, dtype=np.float16), RuntimeError),
    ("text\x00with a NUL", ValueError),
    ([1, "ok", np.zeros(2, dtype=np.float16)], RuntimeError),
    (np.zeros(0), RuntimeError),
])
def test_failed_conversion_keeps_the_old_value(zel, bad, error):
    zel.setVariable("v_keep", np.arange(5.0))
    with pytest.raises(error):
        zel.setVariable("v_keep", bad)
    assert zel.getVariable("v_keep").tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert state_word(zel, "ZELstate") == 2
    # A variable that did not exist is not made by a failed set.
    with pytest.raises(error):
        zel.setVariable("v_never_made", bad)
    assert zel.hasVariable("v_never_made") is False
    zel.setVariable("v_keep", 6)
    assert zel.getVariable("v_keep") == 6


@pytest.mark.parametrize("name", ["@pi", "1abc", "a b", ""])
def test_set_refuses_names_the_engine_cannot_make(zel, name):
    assert error_text(zel.setVariable, name, 1) == "Exception: Invalid ZEL variable name."
    assert state_word(zel, "ZELstate") == 2


@pytest.mark.parametrize("fn, args", [
    ("getVariable", ()), ("getVariable", ("a", 1)), ("hasVariable", ()),
    ("hasVariable", ("a", "b")), ("setVariable", ("a",)), ("setVariable", ("a", 1, 2)),
    ("heapIncrRefCount", ()), ("heapDecrRefCount", (1, 2)),
])
def test_wrong_argument_counts(zel, fn, args):
    assert error_text(getattr(zel, fn), *args) == "Exception: Incorrect number of arguments."
    assert state_word(zel, "ZELstate") == 2


@pytest.mark.parametrize("fn, args", [
    ("getVariable", (5,)), ("hasVariable", (b"a",)), ("setVariable", (None, 1)),
    ("heapIncrRefCount", ("7",)), ("heapIncrRefCount", (1.5,)),
    ("heapIncrRefCount", (2 ** 63,)), ("heapDecrRefCount", (-2 ** 64,)),
])
def test_arguments_that_do_not_parse(zel, fn, args):
    assert error_text(getattr(zel, fn), *args) == "Exception: Unable to parse arguments."
    assert state_word(zel, "ZELstate") == 2


def new_engine_object(zel, variable):
    """Makes a plain engine object in `variable`; returns its heap id."""
    zel.execute(f"{variable} = new('THING')")
    held = zel.getVariable(variable)
    hvid = held.hvid
    del held
    return hvid


def heap_ref_count(hvid):
    """The engine's reference count of a heap variable (0: none)."""
    import ctypes
    core = engine_core()
    core.zelx_HeapRefCount.restype = ctypes.c_int64
    core.zelx_HeapRefCount.argtypes = [ctypes.c_uint32]
    return core.zelx_HeapRefCount(hvid)


def test_heap_reference_counts_keep_and_free_a_heap_variable(zel):
    core = engine_core()
    hvid = new_engine_object(zel, "v_heap")
    start = heap_ref_count(hvid)
    zel.heapIncrRefCount(hvid)
    assert heap_ref_count(hvid) == start + 1
    zel.heapIncrRefCount(hvid)
    assert heap_ref_count(hvid) == start + 2
    zel.heapDecrRefCount(hvid)
    zel.heapIncrRefCount(hvid)
    assert heap_ref_count(hvid) == start + 2
    zel.execute("delete(v_heap)")
    assert core.ZEL_HeapVarHashFind(hvid) is not None
    zel.heapDecrRefCount(hvid)
    assert core.ZEL_HeapVarHashFind(hvid) is not None
    zel.heapDecrRefCount(hvid)
    assert core.ZEL_HeapVarHashFind(hvid) is None
    # An identifier that names nothing is handed on and changes nothing.
    zel.heapDecrRefCount(hvid)
    zel.heapIncrRefCount(hvid)
    assert core.ZEL_HeapVarHashFind(hvid) is None


def test_heap_identifier_is_the_low_32_bits(zel):
    core = engine_core()
    hvid = new_engine_object(zel, "v_low")
    zel.heapIncrRefCount(hvid + 2 ** 32)
    zel.execute("delete(v_low)")
    assert core.ZEL_HeapVarHashFind(hvid) is not None
    zel.heapDecrRefCount(hvid - 2 ** 32)
    assert core.ZEL_HeapVarHashFind(hvid) is None


def test_heap_identifier_7_from_2_to_the_32_plus_7(run_py):
    result = run_py("""
        z.initialize()
        import ctypes
        from conftest import engine_core
        core = engine_core()
        for i in range(12):
            z.execute(f'obj{i} = new("THING")')
            if z.getVariable(f'obj{i}').hvid == 7:
                break
        else:
            print('no heap variable 7'); sys.exit(0)
        z.heapIncrRefCount(2 ** 32 + 7)
        z.execute(f'delete(obj{i})')
        print(core.ZEL_HeapVarHashFind(7) is not None)
        z.heapDecrRefCount(2 ** 32 + 7)
        print(core.ZEL_HeapVarHashFind(7) is None)
        z.cleanup()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True", "True"]


def test_engine_side_drops_a_reference(zel):
    import ctypes
    core = engine_core()
    free_cb = ctypes.CDLL(zel.__file__).ZEL_PythonFreeZELArrayCB
    free_cb.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    free_cb.restype = None
    hvid = new_engine_object(zel, "v_cb")
    zel.heapIncrRefCount(hvid)
    zel.execute("delete(v_cb)")
    assert heap_ref_count(hvid) == 1
    free_cb(None, hvid)
    assert core.ZEL_HeapVarHashFind(hvid) is None
    free_cb(None, hvid)  # names nothing any more: no effect
    assert state_word(zel, "ZELstate") == 2


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_a_copy_of_an_engine_object_holds_its_own_reference(zel, make_copy):
    hvid = new_engine_object(zel, "v_copied")
    start = heap_ref_count(hvid)
    original = zel.getVariable("v_copied")
    assert heap_ref_count(hvid) == start + 1
    duplicate = make_copy(original)
    assert duplicate is not original and duplicate.hvid == hvid
    assert heap_ref_count(hvid) == start + 2
    del original
    gc.collect()
    assert heap_ref_count(hvid) == start + 1
    del duplicate
    gc.collect()
    assert heap_ref_count(hvid) == start
    assert zel.getVariable("v_copied").hvid == hvid


def test_an_engine_object_refuses_pickling(zel):
    hvid = new_engine_object(zel, "v_pickled")
    start = heap_ref_count(hvid)
    held = zel.getVariable("v_pickled")
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        with pytest.raises(TypeError, match="cannot be pickled"):
            pickle.dumps(held, protocol=protocol)
    del held
    gc.collect()
    assert heap_ref_count(hvid) == start
