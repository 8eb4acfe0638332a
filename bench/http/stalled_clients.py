#!/usr/bin/env python3
"""Opens N connections to 127.0.0.1:PORT, sends each a partial request line and
holds them open. Prints "open N" once they are all connected; for each line
"count" on stdin prints "open K", how many the server has not closed; exits
when stdin closes or after --hold seconds (bounded). It does nothing between
requests, so it takes no CPU from what is measured."""
import argparse
import resource
import select
import socket
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("count", type=int)
parser.add_argument("--hold", type=float, default=300)
args = parser.parse_args()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

socks = []
for i in range(args.count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    for attempt in range(50):  # the listener's backlog may be full for a moment
        try:
            s.connect(("127.0.0.1", args.port))
            break
        except (ConnectionRefusedError, BlockingIOError, TimeoutError):
            time.sleep(0.01)
    s.sendall(b"GET /metr")
    s.setblocking(False)
    socks.append(s)
print("open", len(socks), flush=True)

deadline = time.monotonic() + args.hold
while time.monotonic() < deadline:
    r, _, _ = select.select([sys.stdin], [], [], 1.0)
    if not r:
        continue
    line = sys.stdin.readline()
    if not line:
        break
    still_open = 0
    for s in socks:
        try:
            if s.recv(1) != b"":
                still_open += 1
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    print("open", still_open, flush=True)
