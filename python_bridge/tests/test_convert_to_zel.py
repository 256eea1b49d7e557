"""Python and numpy values sent to the engine with setVariable and read back.

The engine type that a value becomes shows in the numpy type that comes
back: each engine numeric type reads back as exactly one numpy type.
"""
import collections
import gc
import os
import types

import numpy as np
import pytest

import zelpy
from conftest import run_python


def roundtrip(zel, value, name="RT"):
    zel.setVariable(name, value)
    return zel.getVariable(name)


# numpy type sent -> numpy type read back (the engine type in between).
NUMERIC_TYPES = [
    (np.bool_, np.bool_),        # BYTE with BOOLEAN
    (np.int8, np.uint8),         # BYTE
    (np.uint8, np.uint8),        # BYTE
    (np.int16, np.int16),        # INT16
    (np.uint16, np.uint16),      # UINT16
    (np.int32, np.int32),        # INT32
    (np.uint32, np.uint32),      # UINT32
    (np.int64, np.int64),        # INT64
    (np.uint64, np.uint64),      # UINT64
    (np.float32, np.float32),    # FLOAT32
    (np.float64, np.float64),    # FLOAT64
    (np.complex64, np.complex64),    # COMPLEX64
    (np.complex128, np.complex128),  # COMPLEX128
]

SHAPES = [(5,), (2, 3), (2, 3, 4), (1, 2, 1, 3), (2, 1, 2, 1, 2),
          (1, 1, 2, 1, 1, 3), (2, 1, 1, 1, 1, 1, 2), (1, 2, 1, 2, 1, 2, 1, 2)]


def sample(dtype, shape):
    values = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    if dtype is np.bool_:
        return (values % 3 == 1)
    if np.issubdtype(dtype, np.complexfloating):
        return (values + 1j * (values - 2)).astype(dtype)
    return values.astype(dtype)


@pytest.mark.parametrize("sent,back", NUMERIC_TYPES)
def test_numpy_scalar_keeps_its_engine_type(zel, sent, back):
    value = sent(1) if sent is not np.bool_ else np.bool_(True)
    got = roundtrip(zel, value)
    assert type(got) is back
    assert got == back(value)


@pytest.mark.parametrize("sent,back", NUMERIC_TYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{len(s)}d")
def test_numpy_array_round_trip(zel, sent, back, shape):
    array = sample(sent, shape)
    got = roundtrip(zel, array)
    assert isinstance(got, np.ndarray)
    assert got.dtype == np.dtype(back)
    assert got.shape == shape
    assert got.tobytes() == array.tobytes()


@pytest.mark.parametrize("sent,back", NUMERIC_TYPES)
def test_zero_dimensional_array_becomes_engine_scalar(zel, sent, back):
    array = np.array(sample(sent, (1,))[0])
    assert array.ndim == 0
    got = roundtrip(zel, array)
    assert type(got) is back
    assert got == back(array[()])


def test_engine_sees_reversed_extents(zel, capsys):
    zel.setVariable("A", np.arange(6, dtype=np.int16).reshape(2, 3))
    capsys.readouterr()
    zel.execute("print(count(a))")
    assert capsys.readouterr().out.split() == ["6"]
    zel.execute("b = reshape(a, 6)")
    assert zel.getVariable("B").tolist() == [0, 1, 2, 3, 4, 5]


def test_print_shows_same_memory_order_and_value_comes_back(zel, capsys):
    array = np.arange(6, dtype=np.int16).reshape(2, 3)
    zel.setVariable("a", array)
    capsys.readouterr()
    zel.execute("print(a)")
    out = capsys.readouterr().out
    rows = [line.split() for line in out.splitlines() if line.strip()]
    assert rows == [["0", "1", "2"], ["3", "4", "5"]]
    got = zel.getVariable("a")
    assert got.dtype == np.int16
    np.testing.assert_array_equal(got, array)


@pytest.mark.parametrize("first,second", [
    (np.arange(6.0), -np.arange(6.0)),                                 # same type and extents
    (np.arange(6, dtype=np.uint8), np.arange(250, 256).astype(np.int8)),  # both BYTE
    (np.zeros(6, dtype=np.uint8), np.arange(6) % 2 == 0),              # BYTE, now BOOLEAN
    (np.arange(6) % 2 == 0, np.arange(6, dtype=np.uint8)),             # BOOLEAN, now not
    (np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(3, 2)),      # same bytes, other extents
    (np.arange(6, dtype=np.int64), np.arange(6.0)),                    # same bytes, other type
    (np.arange(12.0), np.arange(12.0)[::2]),                           # a view with a stride
    (np.arange(6.0), np.arange(6.0).astype(">f8")),                    # other byte order
    (np.arange(2**17, dtype=np.float64), np.ones(2**17)),              # a big block
], ids=["same", "byte", "to-bool", "from-bool", "reshaped", "retyped", "strided", "swapped",
        "big"])
def test_setting_a_variable_again_gives_the_new_value_alone(zel, first, second):
    # Whether the new numbers are written into the variable's own block or
    # it takes a new one, it ends as a conversion of the new array would
    # make it, an array fetched before keeps its values, and neither the
    # sent array nor the variable follows a later change of the other.
    zel.setVariable("AGAIN", first)
    zel.execute("again_copy = again")
    before = zel.getVariable("AGAIN")
    sent = second.copy() if second.flags.owndata else second
    zel.setVariable("AGAIN", sent)
    got = zel.getVariable("AGAIN")
    expected = np.ascontiguousarray(second).astype(second.dtype.newbyteorder("="))
    assert got.shape == expected.shape and got.dtype.itemsize == expected.dtype.itemsize
    assert (got.dtype == np.bool_) == (expected.dtype == np.bool_)
    assert got.tobytes() == expected.tobytes()
    np.testing.assert_array_equal(before, first.view(before.dtype) if first.dtype == np.int8 else first)
    np.testing.assert_array_equal(zel.getVariable("AGAIN_COPY"), before)
    if sent.flags.writeable and sent.flags.owndata:
        sent[...] = 0
        assert zel.getVariable("AGAIN").tobytes() == expected.tobytes()
    zel.execute("again = again * 0")
    assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("nbytes", [2047, 2048 + 24, 80000 + 40, 600000])
def test_contiguous_arrays_at_every_place_in_a_page_arrive_whole(zel, nbytes):
    # Buffers at some places in their pages relative to each other are
    # copied another way than the rest: every place of the source in a page
    # gives the same bytes, the last ones included.
    pool = np.random.default_rng(5).integers(0, 256, nbytes + 8192, dtype=np.uint8)
    start = (-pool.ctypes.data) % 4096
    step = 1 if nbytes < 100000 else 7
    for at in range(start, start + 4096, step):
        sent = pool[at:at + nbytes]
        got = roundtrip(zel, sent)
        assert got.tobytes() == sent.tobytes(), f"source at {at - start} bytes into a page"


@pytest.mark.parametrize("view", [
    lambda a: a.T,
    lambda a: a[:, ::2],
    lambda a: a[::-1],
    lambda a: np.asfortranarray(a),
], ids=["transposed", "strided", "reversed", "fortran"])
def test_non_contiguous_views_are_copied_in_row_major_order(zel, view):
    base = np.arange(24, dtype=np.float64).reshape(4, 6)
    v = view(base)
    got = roundtrip(zel, v)
    assert got.shape == v.shape
    np.testing.assert_array_equal(got, v)
    np.testing.assert_array_equal(base, np.arange(24, dtype=np.float64).reshape(4, 6))


def test_transposed_view_gives_swapped_engine_extents(zel, capsys):
    zel.setVariable("T", np.arange(6, dtype=np.int16).reshape(2, 3).T)
    zel.execute("u = reshape(t, 2, 3)")
    got = zel.getVariable("U")
    assert got.shape == (3, 2)
    np.testing.assert_array_equal(got, np.arange(6).reshape(2, 3).T)


def test_more_than_eight_dimensions_become_one(zel):
    array = np.arange(6, dtype=np.int32).reshape(2, 1, 1, 1, 1, 1, 1, 1, 3)
    got = roundtrip(zel, array)
    assert got.shape == (6,)
    assert got.tolist() == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("empty", [
    np.zeros((0, 3), dtype=np.int32),
    np.zeros(0),
    np.array([], dtype=str),
    np.array([], dtype=bytes),
    np.zeros((2, 0), dtype="U3"),
    np.array([], dtype=object),
    np.zeros(0, dtype=bool),
], ids=lambda a: f"{a.dtype}{a.shape}")
def test_empty_arrays_are_refused_whatever_their_dtype(zel, empty):
    with pytest.raises(RuntimeError, match="^Unable to make a ZEL array of these extents$"):
        zel.setVariable("BAD", empty)
    # Inside a call the same error, and no call is made.
    with pytest.raises(RuntimeError, match="^Unable to make a ZEL array of these extents$"):
        zel.callFunction("count", (empty,))


# Data in the other byte order (as read from a big-endian file) arrives by
# value, in arrays of any layout and in 0-d arrays.
@pytest.mark.parametrize("dtype", [">f8", ">f4", ">i2", ">i4", ">i8", ">u2", ">u4", ">u8",
                                   ">c8", ">c16"])
@pytest.mark.parametrize("layout", ["flat", "2d", "transposed", "strided", "0-d"])
def test_other_byte_order_arrives_by_value(zel, dtype, layout):
    native = sample(np.dtype(dtype).newbyteorder("=").type, (3, 4))
    if np.issubdtype(native.dtype, np.unsignedinteger) or np.issubdtype(native.dtype, np.floating):
        native = native + 1
    if np.issubdtype(native.dtype, np.signedinteger):
        native = native - 5
    swapped = native.astype(dtype)
    assert swapped.dtype.byteorder == ">"
    pick = {
        "flat": lambda a: a.ravel(),
        "2d": lambda a: a,
        "transposed": lambda a: a.T,
        "strided": lambda a: a[::2, ::3],
        "0-d": lambda a: a[1, 2].reshape(()),
    }[layout]
    got = roundtrip(zel, pick(swapped))
    expected = pick(native)
    assert np.asarray(got).dtype == native.dtype
    np.testing.assert_array_equal(got, expected)
    # The array given is left as it was.
    np.testing.assert_array_equal(swapped, native)


def test_big_endian_file_data_arrives_by_value(zel, tmp_path):
    path = tmp_path / "big.bin"
    np.array([1.0, 2.0, -3.5], dtype=">f8").tofile(path)
    data = np.fromfile(path, dtype=">f8")
    assert zel.callFunction("sum", (data,)) == -0.5
    assert roundtrip(zel, np.arange(3, dtype=">i4")).tolist() == [0, 1, 2]


# Every integer dtype whose size and signedness match an engine integer is
# taken, whichever C type numpy names it after.
@pytest.mark.parametrize("dtype, back", [
    (np.longlong, np.int64), (np.ulonglong, np.uint64),
    (np.intc, np.int32), (np.uintc, np.uint32),
    (np.short, np.int16), (np.ushort, np.uint16),
    (np.int_, np.int64), (np.uint, np.uint64),
])
def test_integer_dtypes_by_size_and_signedness(zel, dtype, back):
    values = np.array([1, 2, 120], dtype=dtype)
    got = roundtrip(zel, values)
    assert got.dtype == back and got.tolist() == [1, 2, 120]
    got = roundtrip(zel, values[2])
    assert type(got) is back and got == 120


def test_array_module_longlong_data(zel):
    import array
    values = np.frombuffer(array.array("q", [5, -6, 7]), dtype=np.longlong)
    assert values.dtype.num == np.dtype(np.longlong).num
    assert roundtrip(zel, values).tolist() == [5, -6, 7]


def test_signed_byte_keeps_its_bit_pattern(zel):
    assert roundtrip(zel, np.int8(-1)) == 255
    assert roundtrip(zel, np.array([-1, -128], dtype=np.int8)).tolist() == [255, 128]


@pytest.mark.parametrize("dtype,name", [
    (np.float16, "float16"),
    (np.longdouble, np.dtype(np.longdouble).name),
    (np.clongdouble, np.dtype(np.clongdouble).name),
    ("datetime64[D]", "datetime64[D]"),
    ("timedelta64[s]", "timedelta64[s]"),
])
def test_unsupported_dtypes_are_refused_by_name(zel, dtype, name):
    for value in (np.zeros(3, dtype=dtype), np.zeros(3, dtype=dtype)[0]):
        with pytest.raises(RuntimeError) as err:
            zel.setVariable("BAD", value)
        assert str(err.value) == f"Unable to convert Python type: {name}"


# Python value -> (numpy type read back, value read back)
PYTHON_SCALARS = [
    (True, np.bool_, True),
    (False, np.bool_, False),
    (0, np.int32, 0),
    (2**31 - 1, np.int32, 2**31 - 1),
    (-2**31, np.int32, -2**31),
    (2**31, np.int64, 2**31),
    (-2**31 - 1, np.int64, -2**31 - 1),
    (2**63 - 1, np.int64, 2**63 - 1),
    (-2**63, np.int64, -2**63),
    (1.5, np.float64, 1.5),
    (float("inf"), np.float64, float("inf")),
    (complex(1, -2), np.complex128, complex(1, -2)),
]


@pytest.mark.parametrize("value,back,expected", PYTHON_SCALARS, ids=repr)
def test_python_scalars(zel, value, back, expected):
    got = roundtrip(zel, value)
    assert type(got) is back
    assert got == expected


class IntSub(int):
    pass


class FloatSub(float):
    pass


class ComplexSub(complex):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value,back,expected", [
    (IntSub(3), np.int32, 3),
    (IntSub(2**40), np.int64, 2**40),
    (FloatSub(0.5), np.float64, 0.5),
    (ComplexSub(0, 1), np.complex128, 1j),
    (StrSub("sub"), str, "sub"),
    (BytesSub(b"sub"), str, "sub"),
], ids=lambda v: type(v).__name__)
def test_subclasses_convert_as_their_base(zel, value, back, expected):
    got = roundtrip(zel, value)
    assert type(got) is back
    assert got == expected


def test_numpy_int64_scalar_stays_int64_while_python_int_is_int32(zel):
    assert type(roundtrip(zel, np.int64(5))) is np.int64
    assert type(roundtrip(zel, 5)) is np.int32


@pytest.mark.parametrize("value", [2**63, -2**63 - 1, 10**40])
def test_int_beyond_64_bits_crosses_as_the_same_object(zel, value):
    assert roundtrip(zel, value) is value


# Python text -> str read back
TEXTS = [
    ("", ""),
    ("plain", "plain"),
    ("gr\u00fc\u00dfe \u2603 \U0001f600", "gr\u00fc\u00dfe \u2603 \U0001f600"),
    (b"bytes", "bytes"),
    (bytearray(b"xy z"), "xy z"),
    (np.str_("numpy \u00e9"), "numpy \u00e9"),
    (np.bytes_(b"raw"), "raw"),
    (np.array("zero-d"), "zero-d"),
]


@pytest.mark.parametrize("value,expected", TEXTS, ids=repr)
def test_text_becomes_string(zel, value, expected):
    got = roundtrip(zel, value)
    assert type(got) is str
    assert got == expected


# An engine text ends at its first NUL: text holding one is refused, never
# cut short.
@pytest.mark.parametrize("value", [
    "ab\x00cd", "\x00", "trailing\x00",
    b"ab\x00cd", bytearray(b"xy\x00z"),
    np.str_("in\x00side"), np.bytes_(b"in\x00side"),
    np.array(["fine", "b\x00c"]), np.array([b"fine", b"b\x00c"]),
    ["fine", "b\x00c"], {"key\x00": 1}, {"k": "v\x00"},
], ids=repr)
def test_text_holding_a_nul_is_refused(zel, value):
    zel.setVariable("v_nul", "kept")
    with pytest.raises(ValueError, match="NUL"):
        zel.setVariable("v_nul", value)
    assert zel.getVariable("v_nul") == "kept"
    with pytest.raises(ValueError, match="NUL"):
        zel.callFunction("count", (value,))


def test_lone_surrogate_is_refused_with_pythons_error(zel):
    with pytest.raises(UnicodeEncodeError):
        zel.setVariable("BAD", "\ud800")


def test_none_is_the_engine_null(zel, capsys):
    assert roundtrip(zel, None) is None


def test_lists_and_tuples_nested(zel):
    got = roundtrip(zel, [1, "a", (2, [3.5, None]), [], ()])
    assert got == [1, "a", [2, [3.5, None]], [], []]
    assert type(got[0]) is np.int32
    assert type(got[2][1][0]) is np.float64
    assert roundtrip(zel, (1, "b")) == [1, "b"]
    assert roundtrip(zel, []) == []


def test_list_subclass_gives_list(zel):
    class Items(list):
        pass
    assert roundtrip(zel, Items([1, 2])) == [1, 2]


def test_dict_gives_hash(zel):
    got = roundtrip(zel, {"a": 1, "b": "x", 3: [1.5]})
    assert type(got) is dict
    assert got == {"a": 1, "b": "x", 3: [1.5]}


def test_ordered_dict_keeps_its_order(zel):
    value = collections.OrderedDict([("z", 1), ("a", 2), ("m", 3), ("b", 4)])
    got = roundtrip(zel, value)
    assert type(got) is collections.OrderedDict
    assert list(got.items()) == [("z", 1), ("a", 2), ("m", 3), ("b", 4)]


def test_ordered_dict_subclass_and_defaultdict(zel):
    class Sub(collections.OrderedDict):
        pass
    got = roundtrip(zel, Sub([("b", 1), ("a", 2)]))
    assert type(got) is collections.OrderedDict
    assert list(got) == ["b", "a"]
    got = roundtrip(zel, collections.defaultdict(list, {"k": [1]}))
    assert type(got) is dict
    assert got == {"k": [1]}


def test_none_key_crosses_as_marker_and_comes_back(zel):
    assert roundtrip(zel, {None: 1}) == {None: 1}


def test_none_key_is_the_marker_string_in_the_engine(zel, capsys):
    zel.setVariable("H2", {None: 7})
    capsys.readouterr()
    zel.execute("print(h2)")
    assert capsys.readouterr().out.split() == ["__PyNone__:", "7"]


def test_nested_containers_inside_dicts(zel):
    value = {"list": [1, {"inner": (2, 3)}], "od": collections.OrderedDict(b=1, a=2)}
    got = roundtrip(zel, value)
    assert got["list"] == [1, {"inner": [2, 3]}]
    assert list(got["od"]) == ["b", "a"]


def test_failing_dict_value_fetch_is_reported(zel):
    class Broken(dict):
        def __getitem__(self, key):
            raise KeyError(key)
    with pytest.raises(RuntimeError, match="^Unable to retrieve value for key$"):
        zel.setVariable("BAD", Broken(a=1))


def test_failing_item_fails_the_whole_conversion(zel):
    with pytest.raises(RuntimeError, match="float16"):
        zel.setVariable("BAD", [1, {"k": np.zeros(2, np.float16)}])


def test_arbitrary_objects_come_back_as_the_same_object(zel):
    class Thing:
        pass
    for obj in (Thing(), object(), len, types, Thing, slice(1, 2), {1, 2}, frozenset([3])):
        assert roundtrip(zel, obj) is obj


def test_wrapped_object_stays_alive_while_the_engine_holds_it(zel):
    class Thing:
        pass
    zel.setVariable("KEEP", Thing())
    import gc
    gc.collect()
    got = zel.getVariable("KEEP")
    assert type(got).__name__ == "Thing"


def test_object_with_hvid_names_the_engine_object(zel):
    zel.execute("o = new('THING')")
    obj = zel.getVariable("O")
    assert isinstance(obj, zelpy.ZEL)
    holder = types.SimpleNamespace(hvid=obj.hvid)
    back = roundtrip(zel, holder)
    assert isinstance(back, zelpy.ZEL)
    assert back.hvid == obj.hvid
    assert roundtrip(zel, obj).hvid == obj.hvid


def test_hvid_none_wraps_the_object_itself(zel):
    holder = types.SimpleNamespace(hvid=None)
    assert roundtrip(zel, holder) is holder


def test_hvid_low_32_bits_name_the_object(zel):
    zel.execute("o = new('THING')")
    obj = zel.getVariable("O")
    holder = types.SimpleNamespace(hvid=obj.hvid + 2**32)
    assert roundtrip(zel, holder).hvid == obj.hvid


@pytest.mark.parametrize("hvid", [2**64, -2**63 - 1, 2**100])
def test_hvid_beyond_64_bits_is_refused(zel, hvid):
    with pytest.raises(OverflowError, match=r"^HVID does not fit in 64 bits\.$"):
        zel.setVariable("BAD", types.SimpleNamespace(hvid=hvid))


def test_hvid_that_is_no_integer_is_refused(zel):
    with pytest.raises(TypeError):
        zel.setVariable("BAD", types.SimpleNamespace(hvid="five"))


def test_int_subclass_with_hvid_converts_as_int(zel):
    class Tagged(int):
        hvid = 12345
    got = roundtrip(zel, Tagged(7))
    assert type(got) is np.int32 and got == 7


def test_object_array_elements_go_through_the_object_conversion(zel):
    one = 1
    array = np.empty(2, dtype=object)
    array[0] = one
    array[1] = [2]
    got = roundtrip(zel, array)
    assert got.dtype == object and got.shape == (2,)
    assert got[0] is one
    assert got[1] == [2] and type(got[1][0]) is np.int32


def test_object_array_in_two_dimensions_and_strided(zel):
    items = [object() for _ in range(6)]
    array = np.empty((2, 3), dtype=object)
    for i, item in enumerate(items):
        array.flat[i] = item
    got = roundtrip(zel, array)
    assert got.shape == (2, 3)
    assert all(a is b for a, b in zip(got.flat, items))
    got = roundtrip(zel, array.T)
    assert got.shape == (3, 2)
    assert all(a is b for a, b in zip(got.flat, array.T.flat))


def test_object_array_with_engine_objects_and_none(zel):
    zel.execute("o = new('THING')")
    obj = zel.getVariable("O")
    array = np.array([obj, None, "text"], dtype=object)
    got = roundtrip(zel, array)
    assert isinstance(got[0], zelpy.ZEL) and got[0].hvid == obj.hvid
    assert got[1] is None
    assert got[2] == "text"


def test_zero_dimensional_object_array_is_an_object_scalar(zel):
    thing = object()
    array = np.empty((), dtype=object)
    array[()] = thing
    assert roundtrip(zel, array) is thing


@pytest.mark.parametrize("array,expected", [
    (np.array(["a", "b\u00e9", "c"]), ["a", "b\u00e9", "c"]),
    (np.array([b"x", b"yz"]), ["x", "yz"]),
    (np.array([["a", "b", "c"], ["d", "e", "f"]]), ["a", "b", "c", "d", "e", "f"]),
], ids=["unicode", "bytes", "2d"])
def test_string_arrays(zel, array, expected):
    got = roundtrip(zel, array)
    assert got == expected


def test_record_array_crosses_as_the_same_object(zel):
    records = np.zeros(2, dtype=[("x", "i4"), ("y", "f8")])
    assert roundtrip(zel, records) is records
    got = roundtrip(zel, records[0])
    assert isinstance(got, np.ndarray) and got.dtype == records.dtype


def test_failed_set_keeps_the_variable_and_its_value(zel):
    zel.setVariable("GONE", 5)
    with pytest.raises(RuntimeError):
        zel.setVariable("GONE", np.zeros(1, np.float16))
    assert zel.hasVariable("GONE")
    assert zel.getVariable("GONE") == 5


def test_self_containing_containers_end_in_recursion_error(zel):
    looped = [1]
    looped.append(looped)
    mapping = {}
    mapping["self"] = mapping
    for value in (looped, mapping, (looped,)):
        with pytest.raises(RecursionError):
            zel.setVariable("LOOP", value)
    deep = 1
    for _ in range(100):
        deep = [deep]
    assert roundtrip(zel, deep) == deep


# Values that would come back changed without a word are refused at set
# time; the variable keeps its old value.
@pytest.mark.parametrize("value,error,words", [
    ({b"k": 1, "k": 2}, ValueError, "'k' becomes the same ZEL key"),
    ({"k": 1, b"k": 2}, ValueError, "b'k' becomes the same ZEL key"),
    ({np.int8(-1): "a", 255: "b"}, ValueError, "255 becomes the same ZEL key"),
    ({"x": {1: "a", np.uint64(1): "b"}}, None, None),  # Python merges these itself
    ({None: 1, "__PyNone__x": 2}, ValueError, "'__PyNone__x' cannot cross"),
    ({"__PyNone__": 1}, ValueError, "'__PyNone__' cannot cross"),
    ([{b"__PyNone__": 1}], ValueError, "b'__PyNone__' cannot cross"),
    ({(1, 2): "a"}, TypeError, "(1, 2) cannot cross to ZEL: a tuple"),
    (np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]), TypeError, ".filled(value)"),
    ([np.ma.masked_array([1.5])], TypeError, "a.data"),
], ids=["bytes-then-str", "str-then-bytes", "int8-and-255", "merged-by-python", "none-marker",
        "marker-alone", "bytes-marker", "tuple-key", "masked", "masked-in-list"])
def test_values_that_would_change_are_refused(zel, value, error, words):
    zel.setVariable("KEPT", 5)
    if error is None:
        assert len(roundtrip(zel, value)["x"]) == 1
        return
    with pytest.raises(error) as info:
        zel.setVariable("KEPT", value)
    assert words in str(info.value)
    assert zel.getVariable("KEPT") == 5


def test_a_key_that_crosses_alone_comes_back(zel):
    got = roundtrip(zel, {b"k": 1, "j": 2, 1: 3, 2.5: 4})
    assert got == {"k": 1, "j": 2, 1: 3, 2.5: 4}
    assert roundtrip(zel, np.ma.masked_array([1, 2], mask=[0, 1]).filled(0)).tolist() == [1, 0]


# Python code that runs during a conversion (the "hvid" probe) frees what
# the conversion reads: each conversion holds what it reads.
def test_object_array_resized_by_an_element_converts_what_it_held(zel):
    class Resizer:
        def __getattr__(self, name):
            if name == "hvid":
                holder.resize(1, refcheck=False)
                holder[0] = None
            raise AttributeError(name)
    items = [Resizer(), object(), object(), object()]
    holder = np.empty(4, dtype=object)
    holder[:] = items
    got = roundtrip(zel, holder)
    assert all(a is b for a, b in zip(got, items))


def test_object_array_elements_replaced_meanwhile_stay_alive(zel):
    class Replacer:
        def __getattr__(self, name):
            if name == "hvid":
                for i in range(len(holder)):
                    holder[i] = None
                gc.collect()
            raise AttributeError(name)
    items = [Replacer()] + [[float(i)] for i in range(6)]
    holder = np.empty(len(items), dtype=object)
    holder[:] = items
    ids = [id(item) for item in items]
    del items
    got = roundtrip(zel, holder)
    assert got[0] is not None and [id(x) for x in got[:1]] == ids[:1]
    assert [x for x in got[1:]] == [[float(i)] for i in range(6)]


def test_keyword_dict_cleared_during_the_call_converts_what_it_held(zel, capsys):
    class Clearer:
        def __getattr__(self, name):
            if name == "hvid":
                keywords.clear()
                gc.collect()
            raise AttributeError(name)
    # The value being converted, and the one after it, lived in the dict only.
    for keywords in ({"title": [Clearer(), "x" * 100]},
                     {"title": "a title", "info": [Clearer()], "other": ["y" * 100]}):
        with pytest.raises(zel.ZELError):
            zel.callFunction("modal", ("message",), keywords)
        assert keywords == {}
    capsys.readouterr()


# Engine memory running out raises MemoryError, and the session goes on.
# A normal run limits the child's address space; under AddressSanitizer
# (whose shadow memory rules out such a limit) the child's allocations are
# capped instead, and the big array is a file mapping numpy does not copy.
# A failing operator new stops a sanitized process whatever its options,
# so there only the array, whose memory comes from calloc, runs short.
OUT_OF_MEMORY = """
import os, resource, numpy as np
z.initialize()
sanitized = sys.argv[1] == "sanitized"
def size():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize"))
def limit(extra):
    if not sanitized:
        resource.setrlimit(resource.RLIMIT_AS, (size() + extra, resource.RLIM_INFINITY))
if sanitized:
    with open(sys.argv[2], "wb") as f:
        f.truncate(80_000_000)
    big = np.memmap(sys.argv[2], dtype=np.float64, mode="r")
else:
    limit(600 << 20)
    big = np.ones(50_000_000)
print("array", error_of(z.setVariable, "v_big", big))
del big
if not sanitized:
    limit(250 << 20)
    print("list", error_of(z.setVariable, "v_big", [1.5] * 5_000_000))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
z.setVariable("v_small", [1.5, 2])
print("after", [float(x) for x in z.getVariable("v_small")], word("ZELstate"))
"""


def test_running_out_of_memory_raises_memory_error(tmp_path):
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    env = {}
    if sanitized:
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=64"
    result = run_python(OUT_OF_MEMORY, env=env,
                        args=("sanitized" if sanitized else "limited", str(tmp_path / "big")))
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert any(line.startswith("array MemoryError: Unable to make a ZEL array of these extents: "
                               "memory ran out (") for line in lines), result.stdout
    if not sanitized:
        assert ("list MemoryError: Unable to call ZEL method Add: the engine ran out of memory"
                in lines), result.stdout
    assert "after [1.5, 2.0] 2" in lines, result.stdout


def test_an_hvid_property_that_fails_raises_its_error(zel, capfd):
    class Failing:
        @property
        def hvid(self):
            raise ValueError("no heap id here")

    class Missing:
        @property
        def hvid(self):
            raise AttributeError("hvid")
    with pytest.raises(ValueError, match="no heap id here"):
        zel.setVariable("HV", [Failing()])
    missing = Missing()
    assert roundtrip(zel, [missing])[0] is missing
    assert "Exception ignored" not in capfd.readouterr().err
