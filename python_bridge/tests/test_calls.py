"""Engine routine and method calls from Python."""
import collections
import threading
import time

import numpy as np
import pytest

from conftest import engine_core, engine_hvid, state_word


def error_text(fn, *args):
    """Type and message of the exception that fn(*args) raises."""
    with pytest.raises(BaseException) as info:
        fn(*args)
    return f"{type(info.value).__name__}: {info.value}"


def make_list(zel, variable, items):
    """An engine LIST made by a command in `variable`; returns its heap id."""
    zel.execute(f"{variable} = list({items})")
    return engine_hvid(variable.upper())


# ---- functions and procedures ----

def test_function_with_a_numpy_argument(zel):
    assert zel.callFunction("sum", (np.arange(10),)) == 45


@pytest.mark.parametrize("name", ["sum", "SUM", "Sum"])
def test_routine_name_in_any_case(zel, name):
    assert zel.callFunction(name, (np.array([1, 2, 3]),)) == 6


@pytest.mark.parametrize("key", ["title", "TITLE", "TiTlE", b"title"])
def test_keyword_names_reach_the_engine_upper_cased(zel, capsys, key):
    assert zel.callFunction("modal", ("kw text",), {key: "t", "info": True}) is None
    assert capsys.readouterr().out == "kw text\n"


def test_empty_keyword_dict_and_several_positionals(zel):
    got = zel.callFunction("reshape", (np.arange(6, dtype=np.int32), 3, 2), {})
    assert got.shape == (2, 3)
    assert zel.callFunction("fill", (7, 3)).tolist() == [7, 7, 7]


def test_procedure_returns_none_and_its_output_reaches_stdout(zel, capsys):
    assert zel.callFunction("print", ("from a call", 5)) is None
    assert capsys.readouterr().out == "from a call 5\n"


def test_empty_argument_tuple(zel, capsys):
    assert zel.callFunction("print", ()) is None
    assert zel.callFunction("print", (), {}) is None
    capsys.readouterr()
    assert state_word(zel, "ZELstate") == 2


# Engine failures of a call -> a word that the engine's message holds.  The
# engine's wording may change; the routine, keyword or heap id it names stays.
FAILING_CALLS = [
    (lambda z: z.callFunction("fail", ("it went wrong",)), "it went wrong"),
    (lambda z: z.callFunction("no_such_routine", ()), "NO_SUCH_ROUTINE"),
    (lambda z: z.callFunction("print", ("x",), {"bogus_key": 1}), "BOGUS_KEY"),
    (lambda z: z.callFunction("reshape", (np.arange(6), "three")), "RESHAPE"),
    (lambda z: z.callMethod("Add", (987654, 1)), "987654"),
]


@pytest.mark.parametrize("call, word", FAILING_CALLS)
def test_engine_failures_of_calls_raise_with_the_engines_message(zel, capsys, call, word):
    with pytest.raises(zel.ZELError) as info:
        call(zel)
    assert word in str(info.value)
    assert "\n" not in str(info.value)
    # The engine's own error line still reaches the output.
    assert word in capsys.readouterr().out
    assert state_word(zel, "ZELstate") == 2
    # The session goes on, and a success after a failure raises nothing.
    assert zel.callFunction("sum", (np.array([2, 2]),)) == 4
    assert zel.callFunction("print", ()) is None
    capsys.readouterr()


def test_engine_error_is_an_exception():
    import pythonzel313
    assert issubclass(pythonzel313.ZELError, Exception)
    assert pythonzel313.ZELError.__module__ == "pythonzel313"


@pytest.mark.parametrize("routine, args, check", [
    ("ints", (3, 2), lambda v: isinstance(v, np.ndarray) and v.shape == (2, 3)
        and v.dtype == np.int32 and v.tolist() == [[0, 1, 2], [3, 4, 5]]),
    ("doubles", (4,), lambda v: v.dtype == np.float64 and v.tolist() == [0.0, 1.0, 2.0, 3.0]),
    ("str", (12,), lambda v: isinstance(v, str) and v.strip() == "12"),
    ("c128", (1.5, -2), lambda v: v == complex(1.5, -2)),
    ("count", (np.array([1, 2, 3]),), lambda v: v == 3),
    ("list", (1, "a"), lambda v: v == [1, "a"]),
    ("hash", ("k", 1), lambda v: v == {"k": 1}),
    ("orderedhash", ("b", 1, "a", 2),
        lambda v: isinstance(v, collections.OrderedDict) and list(v.items()) == [("b", 1), ("a", 2)]),
    ("new", ("THING",), lambda v: type(v).__name__ == "ZEL" and v.hvid > 0),
])
def test_function_results_of_every_kind(zel, routine, args, check):
    got = zel.callFunction(routine, args)
    assert check(got), repr(got)


# ---- methods ----

def test_methods_on_an_engine_list(zel):
    hvid = make_list(zel, "v_list", "1, 'a'")
    assert zel.callMethod("Add", (hvid, 5)) is None
    assert zel.callMethod("COUNT", (hvid,)) == 3
    assert zel.getVariable("v_list") == [1, "a", 5]
    assert zel.callMethod("GET", (hvid,), {"position": 2}) == 5


def test_method_results_of_every_kind(zel):
    hvid = make_list(zel, "v_kinds",
                     "ints(3, 2), {a: 1, b: 'x'}, list(1, 'a'), hash('k', 1), new('THING'), null, 'text'")

    def item(i):
        return zel.callMethod("GET", (hvid,), {"POSITION": i})
    assert item(0).shape == (2, 3)
    structure = item(1)
    assert dict(structure) == {"A": 1, "B": "x"} or dict(structure) == {"a": 1, "b": "x"}
    assert item(2) == [1, "a"]
    assert item(3) == {"k": 1}
    assert type(item(4)).__name__ == "ZEL"
    assert item(5) is None
    assert item(6) == "text"


def test_methods_on_a_hash(zel):
    zel.execute("v_hash = hash('a', 1)")
    hvid = engine_hvid("V_HASH")
    assert zel.callMethod("Set", (hvid, "b", [1, 2])) is None
    assert zel.getVariable("v_hash") == {"a": 1, "b": [1, 2]}


def test_more_positionals_than_a_method_call_counts_are_refused(zel, capsys):
    # the engine counts a method's positional arguments in one byte
    hvid = make_list(zel, "v_many", "7")
    with pytest.raises(zel.ZELError, match="at most 255 positional arguments"):
        zel.callMethod("GET", (hvid,) + (0,) * 256, {"position": 0})
    assert "at most 255 positional arguments" in capsys.readouterr().out
    assert zel.callMethod("GET", (hvid,), {"position": 0}) == 7


def test_method_of_a_plain_object(zel, capsys):
    zel.execute("v_thing = new('THING')")
    hvid = engine_hvid("V_THING")
    # A plain object has no method of that name: the engine says so in its
    # output and the call raises with the engine's message.
    with pytest.raises(zel.ZELError, match="NOSUCHMETHOD"):
        zel.callMethod("NoSuchMethod", (hvid,))
    assert "NOSUCHMETHOD" in capsys.readouterr().out
    assert state_word(zel, "ZELstate") == 2


@pytest.mark.parametrize("convert", [
    int, np.int32, np.uint32, np.int64, np.uint64, np.uint16,
    lambda h: h + 2 ** 32, lambda h: np.int64(h - 2 ** 32), lambda h: np.uint64(h + 2 ** 40),
])
def test_heap_identifier_forms(zel, convert):
    hvid = make_list(zel, "v_forms", "1")
    zel.callMethod("Add", (convert(hvid), 2))
    assert zel.getVariable("v_forms") == [1, 2]


def test_heap_identifier_int16_is_sign_extended(zel, capsys):
    hvid = make_list(zel, "v_i16", "1")
    if hvid < 2 ** 15:
        zel.callMethod("Add", (np.int16(hvid), 2))
        assert zel.getVariable("v_i16") == [1, 2]
    # -1 names heap variable 0xFFFFFFFF, which does not exist: the engine
    # refuses the call, and nothing else changes.
    capsys.readouterr()
    with pytest.raises(zel.ZELError, match="4294967295"):
        zel.callMethod("Add", (np.int16(-1), 3))
    assert "4294967295" in capsys.readouterr().out
    assert len(zel.getVariable("v_i16")) in (1, 2)


@pytest.mark.parametrize("bad", [
    "7", 7.0, True, np.float32(1), np.uint8(1), complex(1, 0), np.array([1, 2]),
])
def test_heap_identifier_refused(zel, bad):
    assert error_text(zel.callMethod, "Add", (bad, 1)) == \
        "Exception: HVID must be a scalar integer."
    assert state_word(zel, "ZELstate") == 2


def test_heap_identifier_refused_as_an_object_reference(zel):
    obj = zel.callFunction("new", ("THING",))
    assert error_text(zel.callMethod, "Add", (obj, 1)) == \
        "Exception: HVID must be a scalar integer."


def test_missing_heap_identifier(zel):
    assert error_text(zel.callMethod, "Add", ()) == "Exception: Missing HVID."


# ---- failures ----

@pytest.mark.parametrize("fn", ["callFunction", "callMethod"])
@pytest.mark.parametrize("args", [("sum",), ("sum", (1,), {}, 4), ()])
def test_argument_tuples_of_other_sizes(zel, fn, args):
    assert error_text(getattr(zel, fn), *args) == "Exception: Incorrect number of arguments."
    assert state_word(zel, "ZELstate") == 2


@pytest.mark.parametrize("fn", ["callFunction", "callMethod"])
@pytest.mark.parametrize("name", [5, b"sum", None])
def test_name_that_is_not_a_str(zel, fn, name):
    assert error_text(getattr(zel, fn), name, (1,)) == "Exception: Unable to parse arguments."


def test_failing_conversion_of_the_second_argument(zel, capsys):
    bad = np.zeros(2, dtype=np.float16)
    with pytest.raises(RuntimeError):
        zel.callFunction("print", ("first", bad))
    assert capsys.readouterr().out == ""
    # The bracket was closed: the session serves commands and calls on.
    zel.execute("print('still here')")
    assert zel.callFunction("sum", (np.array([1, 2]),)) == 3
    assert capsys.readouterr().out == "still here\n"


@pytest.mark.parametrize("args, kwargs, named", [
    ((np.zeros(1, np.float16), np.zeros(1, np.longdouble)), {}, "float16"),
    (("x", np.zeros(1, np.longdouble)), {"title": np.zeros(1, np.float16)}, np.dtype(np.longdouble).name),
    (("x",), {"title": np.zeros(1, np.float16), "info": np.zeros(1, np.longdouble)}, "float16"),
])
def test_first_failing_conversion_is_the_one_raised(zel, capsys, args, kwargs, named):
    with pytest.raises(RuntimeError) as info:
        zel.callFunction("modal", args, kwargs)
    assert named in str(info.value)
    assert capsys.readouterr().out == ""
    assert zel.callFunction("sum", (np.array([5]),)) == 5


def test_failing_keyword_value(zel, capsys):
    with pytest.raises(RuntimeError):
        zel.callFunction("modal", ("x",), {"title": np.zeros(1, dtype=np.float16)})
    assert capsys.readouterr().out == ""
    assert zel.callFunction("sum", (np.array([5]),)) == 5


@pytest.mark.parametrize("key, expected", [
    (1, "TypeError: Keyword names must be str or bytes."),
    (None, "TypeError: Keyword names must be str or bytes."),
    ("bad\ud800", "UnicodeEncodeError"),
    # the engine's name would end at the NUL: "TITLE"
    ("title\x00junk", "ValueError: Text for ZEL must not hold a NUL character."),
    (b"title\x00junk", "ValueError: Text for ZEL must not hold a NUL character."),
])
def test_keyword_keys_refused(zel, capsys, key, expected):
    text = error_text(zel.callFunction, "modal", ("never shown",), {key: "t"})
    assert text.startswith(expected)
    assert capsys.readouterr().out == ""
    assert zel.callFunction("sum", (np.array([1]),)) == 1


@pytest.mark.parametrize("function, args, expected", [
    ("callFunction", ("print", ["x"]), "tuple, not list"),
    ("callFunction", ("print", None), "tuple, not NoneType"),
    ("callFunction", ("print", ("x",), ["not", "a", "dict"]), "dict, not list"),
    ("callFunction", ("print", ("x",), None), "dict, not NoneType"),
    ("callMethod", ("Add", [5]), "tuple, not list"),
    ("callMethod", ("Add", None), "tuple, not NoneType"),
    ("callMethod", ("Add", (5,), None), "dict, not NoneType"),
])
def test_call_shapes_refused_with_type_error(zel, capsys, function, args, expected):
    with pytest.raises(TypeError, match=expected):
        getattr(zel, function)(*args)
    assert capsys.readouterr().out == ""
    assert state_word(zel, "ZELstate") == 2
    assert zel.callFunction("sum", (np.array([1, 1]),)) == 2


# ---- threads ----

def test_call_from_a_second_thread_while_a_command_runs(zel):
    errors = []

    def run_wait():
        try:
            zel.execute("wait(1)")
        except Exception as e:  # reported below
            errors.append(e)
    worker = threading.Thread(target=run_wait)
    worker.start()
    time.sleep(0.2)
    assert zel.callFunction("sum", (np.arange(5),)) == 10
    worker.join(timeout=30)
    assert not worker.is_alive()
    assert errors == []


def test_calls_and_variables_while_a_command_writes_output(zel, capsys, tmp_path):
    program = tmp_path / "late_output.zel"
    program.write_text("wait(0.5)\nprint('late line')\n")
    worker = threading.Thread(target=zel.execute, args=(f"run('{program}')",))
    worker.start()
    time.sleep(0.1)
    assert zel.callFunction("sum", (np.array([3, 4]),)) == 7
    zel.setVariable("v_thread", 9)
    assert zel.getVariable("v_thread") == 9
    worker.join(timeout=30)
    assert not worker.is_alive()
    assert "late line" in capsys.readouterr().out


# ---- nothing kept ----

def rss_bytes():
    """Resident set size of this process."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_calls_free_their_records_and_keyword_copies(zel, capsys):
    import tracemalloc
    # The engine refuses the long keyword, after the records were made.
    keywords = {"title": "t", "info": True, "k" * 1000: 1}

    def many(count):
        for _ in range(count):
            try:
                zel.callFunction("modal", ("x",), keywords)
            except zel.ZELError:
                pass
            else:
                raise AssertionError("the long keyword was taken")
            capsys.readouterr()
    many(50)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    many(2000)
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert after - before < 64 * 1024


def test_calls_release_argument_and_result_values(zel):
    data = np.arange(20000, dtype=np.float64)
    hvid = make_list(zel, "v_leak", "1")

    def many(count):
        for _ in range(count):
            assert zel.callFunction("sum", (data,)) == 199990000.0
            assert zel.callFunction("reshape", (data, 100, 200)).shape == (200, 100)
            zel.callMethod("GET", (hvid,), {"POSITION": 0})
    many(50)
    before = rss_bytes()
    many(1000)
    # A leak of either value would grow the process by over 300 MB.
    assert rss_bytes() - before < 40 * 1024 * 1024


# ---- routines of program files ----

PROGRAM = """routine Add(a, b)
  s = a + b
  return(s)
end
routine Greet(who)
  print(who)
end
routine Broken(x)
  y = x / 0
  return(y)
end
"""


@pytest.fixture
def program(zel, tmp_path, capsys):
    """A program file of routines, run in the session."""
    path = tmp_path / "routines.zel"
    path.write_text(PROGRAM)
    zel.execute(f"run('{path}')")
    capsys.readouterr()
    return path


def test_routines_of_a_program_file_are_callable(zel, capsys, program):
    assert zel.callFunction("add", (1, 2)) == 3
    assert zel.callFunction("ADD", (), {"b": 20, "a": 10}) == 30
    assert zel.callFunction("Add", (5,), {"B": 7}) == 12
    np.testing.assert_array_equal(zel.callFunction("add", (np.arange(3), 10)), [10, 11, 12])
    assert zel.callFunction("greet", ("hello",)) is None
    assert capsys.readouterr().out == "hello\n"


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3), {}, "ADD takes 2 arguments"),
    ((1,), {"c": 2}, "ADD has no parameter C"),
    ((1,), {}, "B has no value (ADD, {path}, line 2)"),
])
def test_routine_call_errors_raise_like_built_ins(zel, capsys, program, args, kwargs, message):
    message = message.format(path=program)
    with pytest.raises(zel.ZELError) as info:
        zel.callFunction("add", args, kwargs)
    assert str(info.value) == message
    assert capsys.readouterr().out == f"Error: {message}\n"


def test_run_time_error_inside_a_routine_names_its_line(zel, capsys, program):
    with pytest.raises(zel.ZELError, match=r"\(BROKEN, .*routines\.zel, line 9\)$"):
        zel.callFunction("broken", (4,))
    capsys.readouterr()
    assert zel.callFunction("add", (2, 2)) == 4
