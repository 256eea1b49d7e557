"""Conversions repeated many times keep memory flat and engine references
balanced, on success and on failure alike."""
import collections
import gc
import tracemalloc
import types

import numpy as np
import pytest

import zelpy

ROUNDS = 10_000
WARM_UP = 200


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def numpy_traced_bytes(snapshot):
    domain = np.lib.tracemalloc_domain
    filtered = snapshot.filter_traces([tracemalloc.DomainFilter(True, domain)])
    return sum(stat.size for stat in filtered.statistics("filename"))


def measure(step):
    """Runs step WARM_UP times, then ROUNDS times under tracemalloc; returns
    the growth of traced memory (all domains), of numpy's data domain and of
    the resident set."""
    for _ in range(WARM_UP):
        step()
    gc.collect()
    tracemalloc.start()
    try:
        before_traced = tracemalloc.get_traced_memory()[0]
        before_numpy = numpy_traced_bytes(tracemalloc.take_snapshot())
        before_rss = rss_bytes()
        for _ in range(ROUNDS):
            step()
        gc.collect()
        after_traced = tracemalloc.get_traced_memory()[0]
        after_numpy = numpy_traced_bytes(tracemalloc.take_snapshot())
        after_rss = rss_bytes()
    finally:
        tracemalloc.stop()
    return after_traced - before_traced, after_numpy - before_numpy, after_rss - before_rss


LARGE = np.arange(1 << 16, dtype=np.float64).reshape(256, 256)   # 512 KiB


def test_large_array_both_ways_keeps_memory_flat(zel):
    def step():
        zel.setVariable("BIG", LARGE)
        back = zel.getVariable("BIG")
        assert back.shape == LARGE.shape
    traced, numpy_bytes, rss = measure(step)
    # A leaked copy per round would be ROUNDS * 512 KiB, about 5 GiB.
    assert traced < 1 << 20
    assert numpy_bytes < 1 << 20
    assert rss < 64 << 20


def test_nested_structure_from_the_engine_keeps_memory_flat(zel):
    zel.execute("inner = {n: ints(8), s: 'text', l: list(1, 'a', [2, 3])}")
    zel.execute("nested = {a: inner, b: [1.5, 2.5], h: orderedhash('k', 1, 'j', list(2))}")
    zel.execute("nested_arr = fill(nested, 4)")

    def step():
        got = zel.getVariable("NESTED_ARR")
        assert len(got) == 4
    traced, numpy_bytes, rss = measure(step)
    assert traced < 1 << 20
    assert numpy_bytes < 1 << 20
    assert rss < 64 << 20


def test_nested_python_value_to_the_engine_keeps_memory_flat(zel):
    value = {"list": [1, "a", (2.5, None)], "array": np.arange(64, dtype=np.int16),
             "od": collections.OrderedDict(b=[1], a={"x": np.float32(1)}),
             "objects": np.array([object(), [1]], dtype=object)}

    def step():
        zel.setVariable("NESTED_PY", value)
    traced, numpy_bytes, rss = measure(step)
    assert traced < 1 << 20
    assert numpy_bytes < 1 << 20
    assert rss < 64 << 20


def failing_conversions(zel):
    with pytest.raises(RuntimeError):
        zel.setVariable("FAILS", [1, {"k": [2, np.zeros(2, np.float16)]}])
    with pytest.raises(RuntimeError):
        zel.getVariable("WITH_POINTER")


def test_failing_conversions_keep_memory_flat(zel):
    zel.execute("with_pointer = list(1, 'a', list(ints(100), ptr(1)))")
    traced, numpy_bytes, rss = measure(lambda: failing_conversions(zel))
    assert traced < 1 << 20
    assert numpy_bytes < 1 << 20
    assert rss < 64 << 20


def engine_object_alive(zel, hvid):
    """Whether the engine still has heap variable hvid: a reference to a
    heap variable that no longer exists reads back as None."""
    zel.setVariable("PROBE", types.SimpleNamespace(hvid=hvid))
    alive = zel.getVariable("PROBE") is not None
    zel.setVariable("PROBE", None)
    return alive


def test_engine_references_return_to_where_they_started(zel):
    zel.execute("counted = new('THING')")
    held = zel.getVariable("COUNTED")        # one reference for Python
    hvid = held.hvid
    zel.execute("with_object_and_pointer = list(counted, ptr(1))")

    def step():
        zel.setVariable("CARRIER", [held, {"k": held}, np.array([held, held], dtype=object)])
        back = zel.getVariable("CARRIER")
        assert back[0].hvid == hvid
        with pytest.raises(RuntimeError):
            zel.setVariable("CARRIER", [held, np.zeros(1, np.float16)])
        with pytest.raises(RuntimeError):
            zel.setVariable("CARRIER", np.array([held, [np.zeros(1, np.float16)], held], dtype=object))
        with pytest.raises(RuntimeError):
            zel.setVariable("CARRIER", {held.hvid: held, "bad": np.float16(1)})
        with pytest.raises(RuntimeError):
            zel.getVariable("WITH_OBJECT_AND_POINTER")
    for _ in range(ROUNDS):
        step()
    zel.setVariable("CARRIER", None)
    zel.execute("delete(counted, with_object_and_pointer)")
    gc.collect()
    # Only Python's reference is left: the object lives until it goes.
    assert engine_object_alive(zel, hvid)
    del held
    gc.collect()
    assert not engine_object_alive(zel, hvid)


def test_zel_object_holds_exactly_one_reference(zel):
    zel.execute("solo = new('THING')")
    wrapper = zel.getVariable("SOLO")
    hvid = wrapper.hvid
    zel.execute("delete(solo)")
    assert engine_object_alive(zel, hvid)
    del wrapper
    assert not engine_object_alive(zel, hvid)


def test_zel_object_after_failed_increment_drops_nothing(zel):
    zel.execute("kept = new('THING')")
    hvid = zel.getVariable("KEPT").hvid
    with pytest.raises(Exception):
        zelpy.ZEL("not a number")
    gc.collect()
    assert engine_object_alive(zel, hvid)
