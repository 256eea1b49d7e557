"""A short zel_machine session: starts the server over pipes, sends a few
requests and prints each request and every message the server sends back
(replies, notifications, requests) as it arrives.

    python demo_session.py path/to/zel_machine
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

done = threading.Event()

# A program with a routine; the session stops inside it at a breakpoint,
# which shows the routine's frame above the main level's, then resumes.
PROGRAM = """routine scale(v, k)
  r = v * k
  return(r)
end
y = scale(3, 2)
print(y)
"""


def frames(stream):
    """Yields each JSON object of the byte stream, framed by counting braces
    outside strings."""
    text, depth, in_string, escape = bytearray(), 0, False, False
    while True:
        byte = stream.read(1)
        if not byte:
            return
        b = byte[0]
        if depth == 0 and b != ord("{") and not text:
            continue  # line ends between messages
        text += byte
        if escape:
            escape = False
        elif b == ord("\\"):
            escape = True
        elif b == ord('"'):
            in_string = not in_string
        elif not in_string and b == ord("{"):
            depth += 1
        elif not in_string and b == ord("}"):
            depth -= 1
            if depth == 0:
                yield text.decode("utf-8", "replace")
                text = bytearray()


def read_server(stream):
    """Prints every message of the server; notes the session's end."""
    for message in frames(stream):
        print("<-- " + message.replace("\n", "\n    "), flush=True)
        method = json.loads(message).get("method")
        if method in ("exitDone", "serverExit"):
            done.set()
    done.set()


def send(server, message):
    text = json.dumps(message)
    print("--> " + text, flush=True)
    server.stdin.write(text.encode())
    server.stdin.flush()
    time.sleep(0.3)  # lets the replies show beside their request


def main():
    folder = tempfile.TemporaryDirectory()
    program = os.path.join(folder.name, "scale.zel")
    with open(program, "w") as f:
        f.write(PROGRAM)
    server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    threading.Thread(target=read_server, args=(server.stdout,), daemon=True).start()
    requests = [
        {"jsonrpc": "2.0", "method": "exec", "params": "print('hello from the engine')"},
        {"jsonrpc": "2.0", "method": "exec", "params": {"string": "x = [1, 2, 3] * 2", "flags": 0}},
        {"jsonrpc": "2.0", "method": "isQueueEmpty", "id": 1},
        {"jsonrpc": "2.0", "method": "setPrefs", "params": [{"name": "DEMO_PREF", "value": "a b c"}], "id": 2},
        {"jsonrpc": "2.0", "method": "breakpoint",
         "params": {"file": program, "line": 2, "set": True}, "id": 3},
        {"jsonrpc": "2.0", "method": "exec", "params": f"run('{program}')"},
        {"jsonrpc": "2.0", "method": "exec", "params": "resume"},
        {"jsonrpc": "2.0", "method": "getVar", "params": "x", "id": 4},
        {"jsonrpc": "2.0", "method": "history", "params": 2, "id": 5},
        {"jsonrpc": "2.0", "method": "exit"},
    ]
    for message in requests:
        send(server, message)
    done.wait(5)
    server.stdin.close()
    status = server.wait(10)
    meaning = {0: "the engine ended", 252: "its input ended", 255: "last message refused"}
    folder.cleanup()
    print(f"zel_machine exited with status {status} ({meaning.get(status, 'see the status table')})")


if __name__ == "__main__":
    main()
