"""Benchmarks of pythonzel313, each beside its floor measured in the same
process, and beside the peer tools (R through rpy2, GNU Octave through
oct2py) where they are installed (bench/setup_peers.sh).

    python bridge_bench.py [--quick] [--section arrays]

5. array crossing: setVariable then getVariable of an array, values and
   order checked, against two numpy.copy calls of the same array, measured
   in turn (paired) in a fresh child process per size and dtype with the C
   library's default allocator, as a user's process runs: every crossing
   makes a new engine array and a new numpy array, and every copy a new
   numpy array.  float64 at 10^3 ... 10^8 elements, and every numeric dtype
   and bool at 10^7.  Small sizes time many crossings per sample.  The
   ratio floor/op of the medians of each row's worst size is printed as
   `ratio <name> <value>`.
6. call overhead: callFunction of a trivial engine function, against a
   CPython call of a C builtin with the same arguments' shape.
7. structured data: round trip (setVariable, getVariable) of a list of 1,000
   non-ASCII strings and of a dict of 100 mixed fields, against a pickle round
   trip of the same value.
"""
import os
import pickle
import statistics
import subprocess
import sys
import time

import numpy as np

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 9
FLOAT_SIZES = (10**3, 10**5, 10**6) if QUICK else (10**3, 10**4, 10**5, 10**6, 10**7, 3 * 10**7, 10**8)
DTYPE_SIZE = 10**5 if QUICK else 10**7
DTYPES = ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32",
          "float64", "complex64", "complex128", "bool")
CALLS = 10000 if QUICK else 100000
PEER_CALLS = 200 if QUICK else 2000
OCTAVE_CALLS = 20 if QUICK else 200


def best_and_median(fn, rounds):
    """Seconds of fn(): the best and the median of `rounds` runs."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def ms(seconds):
    """Seconds as a fixed-width text in milliseconds."""
    return f"{seconds * 1e3:8.1f} ms"


# ---- peers ----

def start_peers():
    """The peers that load: name -> object; the reason for each that does not."""
    peers, missing = {}, {}
    try:
        import rpy2.robjects as ro
        from rpy2.robjects import numpy2ri, default_converter
        from rpy2.robjects.conversion import localconverter
        peers["R (rpy2)"] = (ro, numpy2ri, default_converter, localconverter)
    except Exception as e:  # any failure to load names the peer as missing
        missing["R (rpy2)"] = f"{type(e).__name__}: {str(e)[:120]}"
    try:
        from oct2py import Oct2Py
        peers["Octave (oct2py)"] = Oct2Py(executable=os.environ.get("OCTAVE_EXECUTABLE", "octave-cli"))
    except Exception as e:
        missing["Octave (oct2py)"] = f"{type(e).__name__}: {str(e)[:120]}"
    return peers, missing


def peer_round_trip(name, peer, value, kind):
    """A function that sends value to the peer's workspace and fetches it."""
    if name.startswith("R"):
        ro, numpy2ri, default_converter, localconverter = peer
        if kind == "array":
            def trip():
                with localconverter(default_converter + numpy2ri.converter):
                    ro.globalenv["a"] = value
                    return ro.globalenv["a"]
        elif kind == "strings":
            def trip():
                ro.globalenv["s"] = ro.StrVector(value)
                return list(ro.globalenv["s"])
        else:
            def r_value(v):
                if isinstance(v, str):
                    return ro.StrVector([v])
                if isinstance(v, int):
                    return ro.IntVector([v])
                if isinstance(v, list):
                    return ro.IntVector(v)
                return ro.FloatVector(np.atleast_1d(v))

            def trip():
                ro.globalenv["d"] = ro.ListVector({k: r_value(v) for k, v in value.items()})
                back = ro.globalenv["d"]
                return {k: list(back.rx2(k)) for k in back.names}
        return trip
    if kind == "array":
        return lambda: (peer.push("a", value), peer.pull("a"))[1]
    if kind == "strings":
        return lambda: (peer.push("s", value), peer.pull("s"))[1]
    return lambda: (peer.push("d", value), peer.pull("d"))[1]


def peer_call(name, peer):
    """A trivial call into the peer with one positional and one keyword
    argument (Octave has no keywords: two positionals)."""
    if name.startswith("R"):
        ro = peer[0]
        f = ro.r("function(x, k = 1) x")
        return lambda: f(1, k=2)
    return lambda: peer.feval("plus", 1, 2)


# ---- 5: arrays ----

def bench_array(n, dtype):
    """An array of n elements of dtype whose values differ along it."""
    ramp = np.arange(n, dtype=np.int64)
    if dtype == "bool":
        return ramp % 3 == 0
    if dtype.startswith("complex"):
        return (ramp * 0.5 + 1j * ramp).astype(dtype)
    if dtype.startswith("float"):
        return (ramp * 0.5 + 1.0).astype(dtype)
    return ramp.astype(dtype)


def rounds_for(n):
    """(paired rounds, crossings per sample) for n elements: about the same
    time per size, at least a millisecond per sample."""
    per_sample = max(1, 2000000 // n)
    if QUICK:
        return 3, per_sample
    return (15 if n <= 10**6 else 9 if n <= 10**7 else 5 if n <= 3 * 10**7 else 3), per_sample


def array_case(zel, n, dtype):
    """One size and dtype in this process: prints `array n dtype op floor`
    with the median seconds of one crossing and of two copies."""
    a = bench_array(n, dtype)
    got = {}

    def crossing():
        zel.setVariable("bench_a", a)
        got["a"] = zel.getVariable("bench_a")

    def copies():
        got["c"] = np.copy(np.copy(a))

    crossing()
    g = got["a"]
    # an int8 array comes back as uint8 with the same bytes
    same = g.shape == a.shape and g.flags.c_contiguous and g.dtype.itemsize == a.dtype.itemsize and \
        np.array_equal(g.view(a.dtype), a)
    assert same, f"array crossing changed the values or their order ({dtype}, {n})"
    del g
    got.clear()
    rounds, per = rounds_for(n)
    op, floor = paired_times(lambda: [crossing() for _ in range(per)],
                             lambda: [copies() for _ in range(per)], got, rounds)
    print(f"array {n} {dtype} {op[1] / per:.9f} {floor[1] / per:.9f}")
    zel.execute("delete(bench_a)", True)


def array_child(n, dtype):
    """Runs one array case in a fresh child process with the C library's
    default allocator (its tunables removed from the environment): the
    median seconds of a crossing and of the two copies, or None."""
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    env["OPENBLAS_NUM_THREADS"] = "1"  # no idle BLAS threads spinning beside the timing
    args = [sys.executable, os.path.abspath(__file__), "--section", "arrays", str(n), dtype] + \
        (["--quick"] if QUICK else [])
    out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=1800)
    for line in out.stdout.splitlines():
        f = line.split()
        if f[:1] == ["array"]:
            return float(f[3]), float(f[4])
    print(f"   {dtype} at {n}: failed: {out.stderr.strip()[-400:]}")
    return None


def arrays_section():
    """Section 5: float64 at every size, every dtype at one size."""
    print("5. array crossing (setVariable + getVariable) against two numpy.copy, paired medians, "
          "one fresh process per case, default allocator:")
    worst = {}
    rows = [("float64", n, "array_float64_worst_size") for n in FLOAT_SIZES] + \
        [(d, DTYPE_SIZE, "array_dtypes_at_1e7_worst") for d in DTYPES]
    for dtype, n, goal in rows:
        r = array_child(n, dtype)
        if r is None:
            worst[goal] = 0.0
            continue
        op, floor = r
        ratio = floor / op
        mb = n * np.dtype(dtype).itemsize / 1e6
        print(f"   {dtype:>10} {n:>10} ({mb:8.2f} MB): set+get {op * 1e3:9.3f} ms; "
              f"2x numpy.copy {floor * 1e3:9.3f} ms; ratio floor/op {ratio:.2f}x")
        worst[goal] = min(worst.get(goal, ratio), ratio)
    print("   goal >= 0.95x at every size and dtype")
    for goal, value in worst.items():
        print(f"ratio {goal} {value:.3f}")
    zel_peers_arrays()


def zel_peers_arrays():
    """The peers' round trip of the float64 (1000, 10000) array, where they load."""
    peers, _ = start_peers()
    if not peers:
        return
    a = bench_array(10**7, "float64").reshape(1000, 10000)
    for name, peer in peers.items():
        trip = peer_round_trip(name, peer, a, "array")
        back = np.asarray(trip())
        ok = back.shape == a.shape and np.array_equal(back, a)
        rounds = 2 if name.startswith("Octave") else ROUNDS
        t = best_and_median(trip, rounds)
        print(f"   {name}, float64 (1000, 10000): {ms(t[0])} best "
              f"({'values checked' if ok else 'VALUES DIFFER'})")


def paired_times(op, floor, got, rounds):
    """(best, median) seconds of op and of floor, run in turn `rounds` times,
    so that both see the same state of the machine."""
    a, b = [], []
    for _ in range(rounds):
        for fn, times in ((op, a), (floor, b)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
            got.clear()
    return (min(a), statistics.median(a)), (min(b), statistics.median(b))


# ---- 6: calls ----

class NullOut:
    """A sys.stdout that drops what is written."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def calls_section(zel, peers):
    """Engine calls against CPython calls of C builtins, and the peers' calls."""
    print(f"6. call overhead, {CALLS} calls:")
    x = 7
    count = lambda: zel.callFunction("count", (x,))
    assert count() == 1
    op = best_and_median(lambda: [count() for _ in range(CALLS)], 3)
    floor = best_and_median(lambda: [round(1.25, ndigits=1) for _ in range(CALLS)], 3)
    floor1 = best_and_median(lambda: [abs(x) for _ in range(CALLS)], 3)
    per = lambda t: t[0] / CALLS * 1e6
    print(f"   count(x), one positional:        {per(op):7.2f} us/call; C builtin abs(x) {per(floor1):6.3f} us; "
          f"ratio {per(op) / per(floor1):.0f}x")
    saved = sys.stdout
    sys.stdout = NullOut()
    try:
        modal = best_and_median(lambda: [zel.callFunction("modal", ("m",), {"title": "t"}) for _ in range(CALLS)], 3)
    finally:
        sys.stdout = saved
    print(f"   modal('m', title='t'), 1 pos + 1 kw: {per(modal):7.2f} us/call; C builtin round(1.25, ndigits=1) "
          f"{per(floor):6.3f} us; ratio {per(modal) / per(floor):.0f}x (its text goes to a null sys.stdout)")
    for name, peer in peers.items():
        call = peer_call(name, peer)
        call()
        calls = OCTAVE_CALLS if name.startswith("Octave") else PEER_CALLS
        t = best_and_median(lambda: [call() for _ in range(calls)], 2)
        us = t[0] / calls * 1e6
        print(f"   {name}: {us:9.2f} us/call ({calls} calls); pythonzel313 modal is {us / per(modal):.1f}x faster")


# ---- 7: structured data ----

def structured_values():
    """The list of 1,000 non-ASCII strings and the dict of 100 mixed fields."""
    strings = [f"grüße {i} — 日本語 ✓ ñ" for i in range(1000)]
    fields = {}
    for i in range(100):
        kind = i % 5
        fields[f"f{i}"] = (i if kind == 0 else i * 0.25 if kind == 1 else f"täxt {i}" if kind == 2
                           else [i, i + 1, i + 2] if kind == 3 else np.arange(4, dtype=np.float64) + i)
    return strings, fields


def same(a, b):
    """Deep equality that accepts numpy arrays for lists of numbers."""
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, np.ndarray)) or isinstance(b, np.ndarray):
        return np.array_equal(np.asarray(a), np.asarray(b))
    return a == b


def peer_same(sent, back):
    """Whether a peer gave back the sent value, allowing its own containers
    (R vectors of length one, Octave cell arrays and row vectors)."""
    if isinstance(sent, dict):
        return isinstance(back, dict) and set(sent) == set(back) and all(peer_same(sent[k], back[k]) for k in sent)
    if isinstance(sent, str):
        return sent == back or (np.size(back) == 1 and sent == np.ravel(np.asarray(back, dtype=object))[0])
    if isinstance(sent, list) and sent and isinstance(sent[0], str):
        return [str(x) for x in np.ravel(np.asarray(back, dtype=object))] == sent
    return np.array_equal(np.ravel(np.asarray(sent, dtype=float)), np.ravel(np.asarray(back, dtype=float)))


def structured_section(zel, peers):
    """Round trips of the structured values, against pickle and the peers."""
    strings, fields = structured_values()
    print(f"7. structured data round trip (setVariable + getVariable), {ROUNDS * 10} rounds:")
    for label, value, kind in (("1,000 non-ASCII strings", strings, "strings"), ("dict of 100 mixed fields", fields, "dict")):
        trip = lambda: (zel.setVariable("bench_s", value), zel.getVariable("bench_s"))[1]
        back = trip()
        ok = same(value, back)
        op = best_and_median(trip, ROUNDS * 10)
        floor = best_and_median(lambda: pickle.loads(pickle.dumps(value)), ROUNDS * 10)
        print(f"   {label}: {op[0] * 1e6:9.1f} us best ({'checked' if ok else 'VALUES DIFFER'}); "
              f"pickle round trip {floor[0] * 1e6:8.1f} us; ratio {op[0] / floor[0]:.1f}x")
        for name, peer in peers.items():
            ptrip = peer_round_trip(name, peer, value, kind)
            try:
                checked = peer_same(value, ptrip())
                t = best_and_median(ptrip, 3 if name.startswith("Octave") else ROUNDS * 10)
                print(f"      {name}: {t[0] * 1e6:10.1f} us best ({'checked' if checked else 'VALUES DIFFER'}); "
                      f"pythonzel313 is {t[0] / op[0]:.1f}x faster")
            except Exception as e:
                print(f"      {name}: cannot carry this value: {type(e).__name__}: {str(e)[:100]}")
    zel.execute("delete(bench_s)", True)


def main():
    """One engine session for every section run in this process."""
    import pythonzel313 as zel
    zel.initialize()
    try:
        if "--section" in sys.argv:
            at = sys.argv.index("--section")
            array_case(zel, int(sys.argv[at + 2]), sys.argv[at + 3])
            return
        peers, missing = start_peers()
        print("   peers: " + ", ".join([f"{n} loaded" for n in peers] +
                                       [f"{n} NOT available ({why})" for n, why in missing.items()]))
        sys.stdout.flush()
        arrays_section()
        calls_section(zel, peers)
        structured_section(zel, peers)
    finally:
        zel.cleanup()


if __name__ == "__main__":
    main()
