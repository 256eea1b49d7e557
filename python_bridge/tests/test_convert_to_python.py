"""Engine values made by command lines, read into Python with getVariable."""
import collections
import sys
import types

import numpy as np
import pytest

import zelpy


def engine_value(zel, expression, name="EV"):
    # Cleared first, so a command that fails leaves no earlier value behind.
    zel.setVariable(name, None)
    zel.execute(f"{name} = {expression}")
    return zel.getVariable(name)


# command-line literal -> (numpy scalar type, value)
TYPE_CODES = [
    ("5u8", np.uint8, 5),              # BYTE
    ("true", np.bool_, True),          # BYTE with BOOLEAN
    ("false", np.bool_, False),
    ("-5i16", np.int16, -5),           # INT16
    ("-5", np.int32, -5),              # INT32
    ("1.5f32", np.float32, 1.5),       # FLOAT32
    ("-2.25", np.float64, -2.25),      # FLOAT64
    ("c64(1, -2)", np.complex64, 1 - 2j),    # COMPLEX64
    ("c128(1, 2)", np.complex128, 1 + 2j),   # COMPLEX128
    ("5u16", np.uint16, 5),            # UINT16
    ("5u32", np.uint32, 5),            # UINT32
    ("5i64", np.int64, 5),             # INT64
    ("5u64", np.uint64, 5),            # UINT64
]


@pytest.mark.parametrize("literal,npytype,value", TYPE_CODES, ids=[t[0] for t in TYPE_CODES])
def test_numeric_scalars_become_numpy_scalars(zel, literal, npytype, value):
    got = engine_value(zel, literal)
    assert type(got) is npytype
    assert got == value


# type code -> numpy type of an array of that code
ARRAY_CODES = [(1, np.uint8), (2, np.int16), (3, np.int32), (4, np.float32), (5, np.float64),
               (6, np.complex64), (9, np.complex128), (12, np.uint16), (13, np.uint32),
               (14, np.int64), (15, np.uint64)]


@pytest.mark.parametrize("code,npytype", ARRAY_CODES)
def test_numeric_arrays_reverse_the_extents(zel, code, npytype):
    got = engine_value(zel, f"zeros({code}, 4, 3, 2)")
    assert type(got) is np.ndarray
    assert got.dtype == np.dtype(npytype)
    assert got.shape == (2, 3, 4)
    assert not got.any()


def test_array_memory_order_is_kept(zel):
    got = engine_value(zel, "ints(3, 2)")
    assert got.dtype == np.int32
    assert got.tolist() == [[0, 1, 2], [3, 4, 5]]
    got = engine_value(zel, "doubles(2, 1, 2)")
    assert got.shape == (2, 1, 2)
    assert got.ravel().tolist() == [0.0, 1.0, 2.0, 3.0]


def test_array_literal_innermost_bracket_is_the_last_axis(zel):
    got = engine_value(zel, "[[1, 2, 3], [4, 5, 6]]")
    assert got.shape == (2, 3)
    assert got.tolist() == [[1, 2, 3], [4, 5, 6]]


def test_boolean_array(zel):
    got = engine_value(zel, "[true, false, true]")
    assert got.dtype == np.bool_
    assert got.tolist() == [True, False, True]


def test_array_data_is_copied(zel):
    got = engine_value(zel, "ints(4)", name="COPIED")
    got[:] = 9
    assert zel.getVariable("COPIED").tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("n", [2**17, 2**20, 6 * 2**20], ids=["1MB", "8MB", "48MB"])
def test_big_arrays_of_one_size_keep_their_own_values(zel, n):
    # A big array's buffer is kept for the next array of its size once
    # numpy frees it: arrays alive side by side, one freed and fetched
    # again, one resized, each holds its own values.
    zel.setVariable("BIG", np.arange(n, dtype=np.float64))
    first = zel.getVariable("BIG")
    zel.setVariable("BIG", -np.arange(n, dtype=np.float64))
    second = zel.getVariable("BIG")
    del first
    third = zel.getVariable("BIG")
    assert np.array_equal(second, -np.arange(n)) and np.array_equal(third, second)
    assert third.flags.owndata and third.flags.writeable and third.flags.c_contiguous
    third.resize(n // 2, refcheck=False)
    assert np.array_equal(third, -np.arange(n // 2))
    del third
    zel.execute("BIG = BIG + 1")
    fourth = zel.getVariable("BIG")
    assert np.array_equal(fourth, 1 - np.arange(n)) and np.array_equal(second, -np.arange(n))


def test_null_gives_none(zel):
    assert engine_value(zel, "null") is None


@pytest.mark.parametrize("expression,expected", [
    ("'text'", "text"),
    ("''", ""),
    ("'gr\u00fc\u00dfe \u2603'", "gr\u00fc\u00dfe \u2603"),
])
def test_string_scalars(zel, expression, expected):
    got = engine_value(zel, expression)
    assert type(got) is str and got == expected


def test_string_array_is_a_flat_list_in_memory_order(zel):
    assert engine_value(zel, "texts(3, 2)") == [""] * 6
    assert engine_value(zel, "[['a', 'b', 'c'], ['d', 'e', 'f']]") == ["a", "b", "c", "d", "e", "f"]


def test_invalid_utf8_is_refused_with_pythons_decoding_error(zel):
    zel.setVariable("S", b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        zel.getVariable("S")


def test_structure_scalar_is_an_ordered_dict_in_tag_order(zel):
    got = engine_value(zel, "{zeta: 1, alpha: 'x', mid: 2.5}")
    assert type(got) is collections.OrderedDict
    assert [key.upper() for key in got] == ["ZETA", "ALPHA", "MID"]
    values = list(got.values())
    assert type(values[0]) is np.int32 and values[0] == 1
    assert values[1] == "x"
    assert type(values[2]) is np.float64 and values[2] == 2.5


def test_structure_array_of_four_is_a_list(zel):
    zel.execute("one = {a: 1, b: 'x'}")
    got = engine_value(zel, "fill(one, 4)")
    assert type(got) is list and len(got) == 4
    for element in got:
        assert type(element) is collections.OrderedDict
        assert list(element.values()) == [1, "x"]


def test_structure_array_elements_read_their_own_data(zel):
    zel.execute("p = {n: 0, s: 'a'}")
    zel.execute("q = p")
    zel.execute("q.n = 5")
    zel.execute("q.s = 'b'")
    got = engine_value(zel, "[p, q, p]")
    assert [list(e.values()) for e in got] == [[0, "a"], [5, "b"], [0, "a"]]


def test_nested_structure(zel):
    got = engine_value(zel, "{outer: {inner: 7, text: 'deep'}, after: 1.5f32}")
    values = list(got.values())
    assert type(values[0]) is collections.OrderedDict
    assert list(values[0].values()) == [7, "deep"]
    assert type(values[1]) is np.float32


def test_structure_array_tags(zel):
    got = engine_value(zel, "{a: ints(3, 2), b: [1.5, 2.5], c: texts(2), d: [[true, false]]}")
    a, b, c, d = got.values()
    assert a.dtype == np.int32 and a.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert b.dtype == np.float64 and b.tolist() == [1.5, 2.5]
    assert c == ["", ""]
    assert d.dtype == np.bool_


def test_structure_with_object_tag(zel):
    got = engine_value(zel, "{l: list(1, 2), o: new('THING')}")
    values = list(got.values())
    assert values[0] == [1, 2]
    assert isinstance(values[1], zelpy.ZEL)


def test_list_items_convert_wholly(zel):
    got = engine_value(zel, "list(1, 'a', [1, 2], null, list(2.5))")
    assert type(got) is list and len(got) == 5
    assert type(got[0]) is np.int32 and got[0] == 1
    assert got[1] == "a"
    assert got[2].tolist() == [1, 2]
    assert got[3] is None
    assert got[4] == [2.5]


def test_empty_list(zel):
    assert engine_value(zel, "list()") == []


def test_hash_gives_dict(zel):
    got = engine_value(zel, "hash('k', 1, 'j', 'two')")
    assert type(got) is dict
    assert got == {"k": 1, "j": "two"}


def test_ordered_hash_keeps_the_engine_order(zel):
    got = engine_value(zel, "orderedhash('b', 1, 'a', 2, 'c', 3)")
    assert type(got) is collections.OrderedDict
    assert list(got.items()) == [("b", 1), ("a", 2), ("c", 3)]


def test_hash_keys_equal_in_python_keep_the_first_value(zel):
    got = engine_value(zel, "orderedhash('__PyNone__', 'first', '__PyNone__tail', 'second', 'k', 1)")
    assert list(got.items()) == [(None, "first"), ("k", 1)]


def test_python_object_for_main_module(zel):
    assert engine_value(zel, "python()") is sys.modules["__main__"]


def test_plain_object_gives_zelpy_object(zel):
    got = engine_value(zel, "new('THING')")
    assert isinstance(got, zelpy.ZEL)
    assert isinstance(got.hvid, int) and got.hvid > 0
    assert str(got.hvid) in repr(got)


def test_missing_zelpy_is_reported(zel, monkeypatch):
    zel.execute("o = new('THING')")
    monkeypatch.setitem(sys.modules, "zelpy", None)
    with pytest.raises(RuntimeError) as err:
        zel.getVariable("O")
    assert str(err.value) == ("Cannot convert ZEL object: Unable to load module 'zelpy'. "
                              "Is PYTHONPATH set correctly?")


def test_zelpy_without_zel_class_is_reported(zel, monkeypatch):
    zel.execute("o = new('THING')")
    monkeypatch.setitem(sys.modules, "zelpy", types.ModuleType("zelpy"))
    with pytest.raises(RuntimeError, match="^Cannot convert ZEL object: module 'zelpy' defines no class 'ZEL'$"):
        zel.getVariable("O")


def test_zel_objects_outliving_the_engine_raise_nothing(run_py):
    result = run_py("""
        import gc
        import pythonzel313 as z
        z.initialize()
        z.execute("o = new('THING')")
        kept = z.getVariable("O")
        dropped = z.getVariable("O")
        z.execute("exit")
        del dropped
        gc.collect()
        print("hvid", kept.hvid)
    """)
    assert result.returncode == 0, result.stderr
    assert "hvid" in result.stdout
    assert "Exception ignored" not in result.stderr
    assert "Traceback" not in result.stderr


def test_zel_objects_alive_at_interpreter_exit_raise_nothing(run_py):
    result = run_py("""
        import pythonzel313 as z
        z.initialize()
        z.execute("o = new('THING')")
        kept = [z.getVariable("O") for _ in range(3)]
        print(repr(kept[0]))
    """)
    assert result.returncode == 0, result.stderr
    assert "zelpy.ZEL" in result.stdout
    assert "Exception ignored" not in result.stderr


def test_object_array(zel):
    zel.execute("o = new('THING')")
    zel.execute("oa = [o, o]")
    got = zel.getVariable("OA")
    assert got.dtype == object and got.shape == (2,)
    assert all(isinstance(item, zelpy.ZEL) for item in got)
    assert got[0].hvid == got[1].hvid


def test_pointer_is_refused_naming_the_variable(zel):
    zel.execute("q = ptr(5)")
    with pytest.raises(RuntimeError, match=r"^Type POINTER is not supported: Q$"):
        zel.getVariable("Q")


def test_pointer_inside_a_list_is_refused(zel):
    zel.execute("lp = list(1, ptr(5))")
    with pytest.raises(RuntimeError, match=r"^Type POINTER is not supported$"):
        zel.getVariable("LP")


def test_assoc_is_refused_for_numbers_only(zel):
    zel.execute("x = assoc(ints(3))")
    with pytest.raises(RuntimeError, match=r"^Unable to wrap an ASSOC variable: X$"):
        zel.getVariable("X")
    assert engine_value(zel, "assoc('text')") == "text"
    assert list(engine_value(zel, "assoc({a: 1})").values()) == [1]


def test_system_variable_value_converts(zel):
    zel.execute("@prompt = 'ZEL> '")
    assert zel.getVariable("@prompt") == "ZEL> "


def test_conversions_inside_an_engine_process(run_host):
    result = run_host("""
        import collections
        import numpy as np
        import zelpy
        z.initialize()
        z.execute("o = new('THING')")
        z.execute("m = python()")
        thing = object()
        z.setVariable("v", [np.arange(6, dtype=np.int16).reshape(2, 3),
                            collections.OrderedDict(b=1, a=2), thing])
        back = z.getVariable("v")
        print("array", back[0].shape, back[0].dtype, back[0].ravel().tolist())
        print("ordered", [(k, int(v)) for k, v in back[1].items()])
        print("same", back[2] is thing)
        print("zel", isinstance(z.getVariable("o"), zelpy.ZEL))
        print("main", z.getVariable("m") is sys.modules["__main__"])
        sys.stdout.flush()
    """)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "array (2, 3) int16 [0, 1, 2, 3, 4, 5]" in lines
    assert "ordered [('b', 1), ('a', 2)]" in lines
    assert "same True" in lines
    assert "zel True" in lines
    assert "main True" in lines


def test_engine_list_holding_itself_ends_in_recursion_error(zel):
    zel.execute("looped = list(1)")
    zel.execute("looped.add(looped)")
    with pytest.raises(RecursionError):
        zel.getVariable("LOOPED")


def test_call_results_holding_engine_objects(zel):
    made = zel.callFunction("new", ("THING",))
    assert isinstance(made, zelpy.ZEL)
    listed = zel.callFunction("list", (made, 1))
    assert isinstance(listed[0], zelpy.ZEL) and listed[0].hvid == made.hvid
    assert listed[1] == 1
