"""Benchmarks of zel_machine over pipes, each beside its floor measured in
the same run with the same client (rpc_bench, C++: large reads, strict JSON
parse of every message).

    python pipe_bench.py BUILD_DIR [--quick]

1. request round trip: sequential "isQueueEmpty" requests, against a minimal
   C++ echo over the same pipes (large reads, one write per reply), and the
   same echo reading one byte per read with a wait before each byte.
2. command round trip: "exec" of an assignment, from the request to its
   "commandFinished", against the echo round trip.
3. output streaming: a command that prints about 100 MB, received and parsed;
   MB/s against `cat` of the very bytes received, through a pipe, into the
   same reader.
"""
import os
import subprocess
import sys
import tempfile


def run(args):
    """Runs rpc_bench; its figures as a dict of floats."""
    out = subprocess.run(args, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(args[:4])}... failed: {out.stderr.strip()}")
    fields = out.stdout.split()
    return {k: float(v) for k, v in (f.split("=") for f in fields[1:])}


def main():
    """Runs the three pipe benchmarks and prints their lines."""
    build = sys.argv[1]
    quick = "--quick" in sys.argv
    tools = os.path.join(build, "bin")
    client = os.path.join(tools, "rpc_bench")
    echo = os.path.join(tools, "bench_echo_floor")
    server = os.path.join(tools, "zel_machine")
    n_rt, n_exec = (1000, 100) if quick else (10000, 1000)
    elements = 500000 if quick else 5000000

    echo_rt = run([client, "roundtrip", str(n_rt), "--", echo])
    byte_rt = run([client, "roundtrip", str(n_rt), "--", echo, "bytewise"])
    rt = run([client, "roundtrip", str(n_rt), "--", server])
    print(f"1. request round trip, {n_rt} sequential isQueueEmpty over pipes (C++ client):")
    print(f"   zel_machine          median {rt['median_us']:8.1f} us   p99 {rt['p99_us']:8.1f} us")
    print(f"   floor: C++ echo      median {echo_rt['median_us']:8.1f} us   p99 {echo_rt['p99_us']:8.1f} us"
          f"   ratio median {rt['median_us'] / echo_rt['median_us']:.2f}x (target <= 2x)")
    print(f"   echo, 1-byte reads   median {byte_rt['median_us']:8.1f} us   p99 {byte_rt['p99_us']:8.1f} us"
          f"   ratio median {rt['median_us'] / byte_rt['median_us']:.2f}x")

    ex = run([client, "exec", str(n_exec), "--", server])
    print(f"2. command round trip, {n_exec} exec 'x = 5' to commandFinished:")
    print(f"   zel_machine          median {ex['median_us']:8.1f} us   p99 {ex['p99_us']:8.1f} us"
          f"   ratio to echo round trip {ex['median_us'] / echo_rt['median_us']:.2f}x")

    print(f"3. output streaming, {elements} elements printed (~{elements * 20 // 1000000} MB of text), "
          "received and parsed (C++ client):")
    commands = [("doubles", f"print(doubles({elements}))"),
                ("strings", f"print(fill('abcdefghijklmnopqrs', {elements}))")]
    with tempfile.TemporaryDirectory() as tmp:
        for label, command in commands:
            for columns in (80, 1000):
                wire = os.path.join(tmp, "wire.bin")
                st = run([client, "stream", command, str(columns), wire, "--", server])
                cat = run([client, "parse", wire])
                print(f"   {label:7s} {columns:4d} columns: {st['wire_MBps']:6.1f} MB/s on the wire "
                      f"({st['payload_MBps']:6.1f} MB/s of text, {int(st['messages'])} messages); "
                      f"cat of the same bytes {cat['wire_MBps']:6.1f} MB/s; "
                      f"ratio {st['wire_MBps'] / cat['wire_MBps']:.2f}x (target >= 0.5x)")


if __name__ == "__main__":
    main()
