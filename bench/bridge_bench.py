"""Benchmarks of pythonzel313, each beside its floor measured in the same
process, and beside the peer tools (R through rpy2, GNU Octave through
oct2py) where they are installed (bench/setup_peers.sh).

    python bridge_bench.py [--quick] [--section arrays]

4. array crossing: setVariable then getVariable of a float64 array of 10^7
   elements, shape (1000, 10000), values and order checked, against two
   numpy.copy calls of the same array, measured in turn (paired) in a fresh
   child process with the C library's default allocator, as a user's process
   runs: every crossing makes a new engine array and a new numpy array, and
   every copy a new numpy array (each a fresh mapping that pays its page
   faults).  The ratio of the medians is printed as `ratio <name> <value>`.
5. call overhead: callFunction of a trivial engine function, against a
   CPython call of a C builtin with the same arguments' shape.
6. structured data: round trip (setVariable, getVariable) of a list of 1,000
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
SHAPE = (100, 10000) if QUICK else (1000, 10000)
ROUNDS = 3 if QUICK else 9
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


# ---- 4: arrays ----

def arrays_section(zel):
    """The array crossing in this process: its figures, the numpy floor, and
    the peers that load."""
    a = np.arange(SHAPE[0] * SHAPE[1], dtype=np.float64).reshape(SHAPE) * 0.5 + 1.0
    got = {}

    def crossing():
        zel.setVariable("bench_a", a)
        got["a"] = zel.getVariable("bench_a")

    def copies():
        got["c"] = np.copy(np.copy(a))

    crossing()
    g = got["a"]
    assert g.shape == SHAPE and g.dtype == np.float64 and g.flags.c_contiguous and np.array_equal(g, a), \
        "array crossing changed the values or their order"
    del g
    got.clear()
    op, floor = paired_times(crossing, copies, got, ROUNDS)
    mb = a.nbytes / 1e6
    print(f"   set+get {ms(op[0])} best, {ms(op[1])} median ({2 * mb / op[1] / 1e3:.2f} GB/s); "
          f"2x numpy.copy {ms(floor[0])} best, {ms(floor[1])} median; "
          f"ratio floor/op of the medians {floor[1] / op[1]:.2f}x (goal >= 0.95x)")
    print(f"ratio array_2x_numpy_copy_vs_set_get {floor[1] / op[1]:.3f}")
    set_hugepage = numpy_hugepage_switch()
    if set_hugepage is not None:
        # numpy asks the kernel for huge pages for its large blocks, which makes
        # its page faults 512 times fewer; the engine's blocks come from malloc.
        set_hugepage(False)
        plain = best_and_median(copies, ROUNDS)
        set_hugepage(True)
        got.clear()
        print(f"   2x numpy.copy without huge pages {ms(plain[0])} best, {ms(plain[1])} median "
              "(for comparison)")
    zel.execute("delete(bench_a)", True)
    peers, _ = start_peers()
    for name, peer in peers.items():
        trip = peer_round_trip(name, peer, a, "array")
        back = np.asarray(trip())
        ok = back.shape == SHAPE and np.array_equal(back, a)
        rounds = 2 if name.startswith("Octave") else ROUNDS
        t = best_and_median(trip, rounds)
        print(f"   {name}: {ms(t[0])} best ({'values checked' if ok else 'VALUES DIFFER'}); "
              f"pythonzel313 is {t[0] / op[0]:.1f}x faster")


def numpy_hugepage_switch():
    """numpy's switch for huge-page advice on its large blocks, or None."""
    for module in ("numpy._core.multiarray", "numpy.core.multiarray"):
        try:
            return getattr(__import__(module, fromlist=["_set_madvise_hugepage"]), "_set_madvise_hugepage")
        except (ImportError, AttributeError):
            continue
    return None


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


def run_arrays_child():
    """Runs the array section in a fresh child process with the C library's
    default allocator (its tunables removed from the environment)."""
    print(f"4. array crossing, float64 {SHAPE}, values and order checked, {ROUNDS} paired rounds, "
          "fresh process, default allocator:")
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    args = [sys.executable, os.path.abspath(__file__), "--section", "arrays"] + (["--quick"] if QUICK else [])
    out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=1800)
    sys.stdout.write(out.stdout)
    if out.returncode != 0:
        print(f"   failed: {out.stderr.strip()[-400:]}")


# ---- 5: calls ----

class NullOut:
    """A sys.stdout that drops what is written."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def calls_section(zel, peers):
    """Engine calls against CPython calls of C builtins, and the peers' calls."""
    print(f"5. call overhead, {CALLS} calls:")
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


# ---- 6: structured data ----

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
    print(f"6. structured data round trip (setVariable + getVariable), {ROUNDS * 10} rounds:")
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
            arrays_section(zel)
            return
        peers, missing = start_peers()
        print("   peers: " + ", ".join([f"{n} loaded" for n in peers] +
                                       [f"{n} NOT available ({why})" for n, why in missing.items()]))
        sys.stdout.flush()
        run_arrays_child()
        calls_section(zel, peers)
        structured_section(zel, peers)
    finally:
        zel.cleanup()


if __name__ == "__main__":
    main()
