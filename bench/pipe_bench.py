"""Benchmarks of zel_machine over pipes, each beside its floor measured in
the same run with the same client (rpc_bench, C++: large reads, strict JSON
parse of every message).  Every figure comes from fresh processes.

    python pipe_bench.py BUILD_DIR [--quick]

1. request round trip: sequential "isQueueEmpty" requests, one to
   zel_machine and one to a minimal C++ echo over the same kind of pipes
   (large reads, one write per reply), in turn, so both see the same load:
   the ratio of the two medians.  Beside it, the same pairing against the
   echo reading one byte per read with a wait before each byte.
2. command round trip: "exec" of an assignment, from the request to its
   "commandFinished", against the echo round trip.
3. output streaming: an earlier command makes 5,000,000 doubles; "print(x)"
   is timed from its request to its first "tout" (the time a user waits to
   see output) and to its "commandFinished" (the delivery rate, received and
   parsed), against `cat` of the very bytes received, through a pipe, into
   the same reader, right after each run: the median of the paired ratios.

Each goal's figure is also printed as one line `ratio <name> <value>`.
"""
import os
import statistics
import subprocess
import sys
import tempfile


def run(args):
    """Runs rpc_bench; its figures as a dict of floats."""
    out = subprocess.run(args, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(args[:4])}... failed: {out.stderr.strip()}")
    fields = out.stdout.split()
    return {k: float(v) for k, v in (f.split("=") for f in fields if "=" in f)}


def stream_pair(client, server, setup, command, columns, wire):
    """One fresh zel_machine printing, then cat of the same bytes: both figures."""
    st = run([client, "stream", setup, command, str(columns), wire, "--", server])
    cat = run([client, "parse", wire])
    return st, cat


def main():
    """Runs the three pipe benchmarks and prints their lines."""
    build = sys.argv[1]
    quick = "--quick" in sys.argv
    tools = os.path.join(build, "bin")
    client = os.path.join(tools, "rpc_bench")
    echo = os.path.join(tools, "bench_echo_floor")
    server = os.path.join(tools, "zel_machine")
    n_rt, n_exec, reps = (1000, 100, 2) if quick else (10000, 1000, 5)
    elements = 500000 if quick else 5000000
    ratios = []

    rt = run([client, "pair", str(n_rt), echo, "--", server])
    byte_rt = run([client, "pair", str(n_rt), echo + " bytewise", "--", server])
    print(f"1. request round trip, {n_rt} sequential isQueueEmpty over pipes, paired with a floor "
          "(C++ client, fresh processes):")
    print(f"   zel_machine          median {rt['median_us']:8.1f} us   p99 {rt['p99_us']:8.1f} us")
    print(f"   floor: C++ echo      median {rt['floor_median_us']:8.1f} us   p99 {rt['floor_p99_us']:8.1f} us"
          f"   ratio of medians {rt['ratio']:.2f}x (goal <= 1.5x)")
    print(f"   echo, 1-byte reads   median {byte_rt['floor_median_us']:8.1f} us   (zel_machine "
          f"{byte_rt['median_us']:.1f} us beside it)   ratio {byte_rt['ratio']:.2f}x")
    ratios.append(("isQueueEmpty_roundtrip_vs_echo", rt["ratio"]))

    ex = run([client, "exec", str(n_exec), "--", server])
    print(f"2. command round trip, {n_exec} exec 'x = 5' to commandFinished:")
    print(f"   zel_machine          median {ex['median_us']:8.1f} us   p99 {ex['p99_us']:8.1f} us"
          f"   ratio to echo round trip {ex['median_us'] / rt['floor_median_us']:.2f}x")

    setup = f"x = doubles({elements})"
    print(f"3. output streaming: '{setup}' (not timed), then 'print(x)' at 80 columns "
          f"(~{elements * 20 // 1000000} MB of text), received and parsed (C++ client); "
          f"{reps} fresh runs, each paired with cat of its bytes:")
    with tempfile.TemporaryDirectory() as tmp:
        wire = os.path.join(tmp, "wire.bin")
        runs = [stream_pair(client, server, setup, "print(x)", 80, wire) for _ in range(reps)]
        first = statistics.median(st["first_tout_s"] for st, _ in runs)
        making = statistics.median(st["setup_s"] for st, _ in runs)
        rate = statistics.median(st["wire_MBps"] for st, _ in runs)
        text = statistics.median(st["payload_MBps"] for st, _ in runs)
        cat = statistics.median(c["wire_MBps"] for _, c in runs)
        paired = statistics.median(st["wire_MBps"] / c["wire_MBps"] for st, c in runs)
        st0 = runs[0][0]
        print(f"   making x: {making:.3f} s (separate command, not counted)")
        each = ", ".join("%.0f" % (st["first_tout_s"] * 1e3) for st, _ in runs)
        print(f"   time to the first tout: median {first * 1e3:8.1f} ms   (goal <= 100 ms; runs: {each} ms)")
        print(f"   delivery to commandFinished: median {rate:6.1f} MB/s on the wire ({text:.1f} MB/s of "
              f"text, {int(st0['messages'])} messages); cat of the same bytes {cat:6.1f} MB/s; "
              f"paired ratio median {paired:.2f}x (goal >= 0.6x)")
        ratios.append(("print_first_tout_vs_100ms", first / 0.1))
        ratios.append(("print_wire_rate_vs_cat", paired))
        strings = f"x = fill('abcdefghijklmnopqrs', {elements})"
        for label, made, columns in (("doubles, 1000 columns", setup, 1000),
                                     ("strings, 80 columns", strings, 80)):
            st, c = stream_pair(client, server, made, "print(x)", columns, wire)
            print(f"   {label}: first tout {st['first_tout_s'] * 1e3:.1f} ms; {st['wire_MBps']:6.1f} MB/s "
                  f"on the wire; cat {c['wire_MBps']:6.1f} MB/s; ratio {st['wire_MBps'] / c['wire_MBps']:.2f}x "
                  "(one run)")
    for name, value in ratios:
        print(f"ratio {name} {value:.3f}")


if __name__ == "__main__":
    main()
