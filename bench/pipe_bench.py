"""Benchmarks of zel_machine over pipes, each beside its floor measured in
the same run with the same client (rpc_bench, C++: large reads, strict JSON
parse of every message, or framing only where said).  Every figure comes
from fresh processes; pairs alternate one request to each side, so both see
the same load, and their ratio is the ratio of the two medians.

    python pipe_bench.py BUILD_DIR [--quick]

1. request round trip: sequential "isQueueEmpty" requests to zel_machine,
   paired with a minimal C++ echo over the same kind of pipes (large reads,
   one write per reply), in three placements: both programs on the client's
   CPU, both on a CPU of their own (the client pinned to another), and
   wherever the scheduler puts them.  Beside it, the CPU time each side used
   per request, and the echo reading one byte per read.
2. queries and server requests: "getVar" of a scalar paired with
   "isQueueEmpty"; a command that asks the client for a line, from the
   client's answer to its "commandFinished", paired with "exec" of an
   assignment.
3. output delivery: an earlier command makes n doubles (10^4 to 10^7);
   "print(x)" is timed from its request to its "commandFinished" with a
   reader that only frames the messages, paired with `cat` of the very
   bytes through a pipe into the same reader.
4. the same print of 5,000,000 doubles with the reader that parses every
   message, and the time to its first "tout".

Each goal's figure is also printed as one line `ratio <name> <value>`; a
row measured at several sizes gives its worst size.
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


def pair_line(label, r):
    """One printed line of a paired round trip."""
    return (f"   {label:<34} zel_machine median {r['median_us']:7.1f} us (p99 {r['p99_us']:7.1f}); "
            f"echo {r['floor_median_us']:7.1f} us (p99 {r['floor_p99_us']:7.1f}); ratio {r['ratio']:.2f}x")


def placements():
    """The client's CPU and another one for the pinned placements."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[-1], cpus[-2] if len(cpus) > 1 else cpus[-1]


def round_trips(client, echo, server, n_rt, ratios):
    """Section 1: the round trip in three placements, and CPU per request."""
    mine, other = placements()
    print(f"1. request round trip, {n_rt} sequential isQueueEmpty, each paired with the C++ echo "
          f"placed alike (client on CPU {mine}):")
    same = run([client, "--pin", f"{mine},{mine}", "pair", str(n_rt), echo, "--", server])
    own = run([client, "--pin", f"{mine},{other}", "pair", str(n_rt), echo, "--", server])
    free = run([client, "pair", str(n_rt), echo, "--", server])
    byte_rt = run([client, "pair", str(n_rt // 10), echo + " bytewise", "--", server])
    print(pair_line("same CPU as the client:", same))
    print(pair_line(f"a CPU of their own ({other}):", own))
    print(pair_line("unpinned (for the record):", free))
    print(f"   goal <= 1.3x in both pinned placements; worst {max(same['ratio'], own['ratio']):.2f}x")
    print(f"   echo reading 1 byte per read, unpinned: median {byte_rt['floor_median_us']:.1f} us "
          f"(zel_machine {byte_rt['median_us']:.1f} us beside it)")
    print(f"   CPU time per request (own CPU placement): zel_machine {own['cpu_us']:.2f} us, echo "
          f"{own['floor_cpu_us']:.2f} us, ratio {own['cpu_us'] / own['floor_cpu_us']:.2f}x (goal <= 1.15x)")
    ratios.append(("isQueueEmpty_roundtrip_pinned_vs_echo", max(same["ratio"], own["ratio"])))
    ratios.append(("server_cpu_per_request_vs_echo", own["cpu_us"] / own["floor_cpu_us"]))
    return free


def queries(client, server, n_rt, n_exec, free, ratios):
    """Section 2: getVar, a server request's answer, exec."""
    gv = run([client, "getvar", str(n_rt // 5), "--", server])
    rq = run([client, "request", str(n_exec // 3), "--", server])
    ex = run([client, "exec", str(n_exec), "--", server])
    print("2. queries and server requests, unpinned, paired:")
    print(f"   getVar of a scalar        median {gv['median_us']:8.1f} us (p99 {gv['p99_us']:8.1f}); "
          f"isQueueEmpty beside it {gv['floor_median_us']:6.1f} us; ratio {gv['ratio']:.2f}x (goal <= 1.5x)")
    print(f"   answer to readIOLine -> commandFinished  median {rq['median_us']:8.1f} us "
          f"(p99 {rq['p99_us']:8.1f}); exec 'x = 5' beside it {rq['floor_median_us']:6.1f} us; "
          f"ratio {rq['ratio']:.2f}x (goal <= 2x)")
    print(f"   exec 'x = 5' to commandFinished, {n_exec} alone: median {ex['median_us']:.1f} us, "
          f"p99 {ex['p99_us']:.1f} us; {ex['median_us'] / free['floor_median_us']:.2f}x the echo round trip")
    ratios.append(("getVar_vs_isQueueEmpty", gv["ratio"]))
    ratios.append(("server_request_answer_to_end_vs_exec", rq["ratio"]))


def delivery(client, server, tmp, sizes, reps, ratios):
    """Section 3: print delivery with a reader that only frames, per size."""
    print(f"3. print delivery, 'x = doubles(n)' (not timed) then 'print(x)' at 80 columns, reader "
          f"that only frames; {reps} fresh runs per size, each paired with cat of the same bytes:")
    wire = os.path.join(tmp, "wire.bin")
    worst = None
    for n in sizes:
        setup = f"x = doubles({n})"
        run([client, "deliver", setup, "print(x)", "80", wire, "--", server])  # records the bytes
        pairs = [(run([client, "deliver", setup, "print(x)", "80", "-", "--", server]),
                  run([client, "frame", wire])) for _ in range(reps)]
        rate = statistics.median(d["wire_MBps"] for d, _ in pairs)
        cat = statistics.median(c["wire_MBps"] for _, c in pairs)
        first = statistics.median(d["first_tout_s"] for d, _ in pairs)
        paired = statistics.median(d["wire_MBps"] / c["wire_MBps"] for d, c in pairs)
        worst = paired if worst is None else min(worst, paired)
        print(f"   {n:>9} doubles: {pairs[0][0]['wire_bytes'] / 1e6:7.1f} MB, {int(pairs[0][0]['messages'])} "
              f"messages; {rate:6.1f} MB/s; cat {cat:6.1f} MB/s; paired ratio {paired:.2f}x; "
              f"first tout {first * 1e3:.1f} ms")
    print(f"   goal >= 0.6x at every size; worst {worst:.2f}x")
    os.unlink(wire)
    ratios.append(("print_delivery_vs_cat_worst_size", worst))


def parsed_stream(client, server, tmp, elements, reps, ratios):
    """Section 4: the print with the parsing reader, and its first tout."""
    setup = f"x = doubles({elements})"
    print(f"4. '{setup}' (not timed), then 'print(x)' at 80 columns, received and parsed; "
          f"{reps} fresh runs, each paired with cat of its bytes:")
    wire = os.path.join(tmp, "wire.bin")
    runs = [stream_pair(client, server, setup, "print(x)", 80, wire) for _ in range(reps)]
    first = statistics.median(st["first_tout_s"] for st, _ in runs)
    rate = statistics.median(st["wire_MBps"] for st, _ in runs)
    text = statistics.median(st["payload_MBps"] for st, _ in runs)
    cat = statistics.median(c["wire_MBps"] for _, c in runs)
    paired = statistics.median(st["wire_MBps"] / c["wire_MBps"] for st, c in runs)
    each = ", ".join("%.0f" % (st["first_tout_s"] * 1e3) for st, _ in runs)
    print(f"   time to the first tout: median {first * 1e3:8.1f} ms   (goal <= 100 ms; runs: {each} ms)")
    print(f"   delivery to commandFinished: median {rate:6.1f} MB/s on the wire ({text:.1f} MB/s of "
          f"text, {int(runs[0][0]['messages'])} messages); cat of the same bytes {cat:6.1f} MB/s; "
          f"paired ratio median {paired:.2f}x (goal >= 0.6x)")
    ratios.append(("print_first_tout_vs_100ms", first / 0.1))
    ratios.append(("print_wire_rate_parsed_vs_cat", paired))
    strings = f"x = fill('abcdefghijklmnopqrs', {elements})"
    for label, made, columns in (("doubles, 1000 columns", setup, 1000),
                                 ("strings, 80 columns", strings, 80)):
        st, c = stream_pair(client, server, made, "print(x)", columns, wire)
        print(f"   {label}: first tout {st['first_tout_s'] * 1e3:.1f} ms; {st['wire_MBps']:6.1f} MB/s "
              f"on the wire; cat {c['wire_MBps']:6.1f} MB/s; ratio {st['wire_MBps'] / c['wire_MBps']:.2f}x "
              "(one run)")


def main():
    """Runs the pipe benchmarks and prints their lines."""
    build = sys.argv[1]
    quick = "--quick" in sys.argv
    tools = os.path.join(build, "bin")
    client = os.path.join(tools, "rpc_bench")
    echo = os.path.join(tools, "bench_echo_floor")
    server = os.path.join(tools, "zel_machine")
    n_rt, n_exec = (1000, 100) if quick else (10000, 1000)
    sizes = (10**4, 10**5) if quick else (10**4, 10**5, 10**6, 10**7)
    reps = 2 if quick else 5
    elements = 500000 if quick else 5000000
    ratios = []
    free = round_trips(client, echo, server, n_rt, ratios)
    queries(client, server, n_rt, n_exec, free, ratios)
    with tempfile.TemporaryDirectory() as tmp:
        delivery(client, server, tmp, sizes, reps, ratios)
        parsed_stream(client, server, tmp, elements, 2 if quick else 3, ratios)
    for name, value in ratios:
        print(f"ratio {name} {value:.3f}")


if __name__ == "__main__":
    main()
