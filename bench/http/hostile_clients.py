#!/usr/bin/env python3
"""Opens N connections to 127.0.0.1:PORT and holds them, each doing one of:
  idle       connect and send nothing
  head:B     send the first B bytes of a request head that never ends
             (head:9 is "GET /metr")
  tls-hello  send the first bytes of a TLS handshake record and stop
  tls-head:B complete a TLS handshake, then send B bytes of an unended head
Prints "open N" once they are all set up; for each line "count" on stdin
prints "open K", how many the server has not closed; for a line "close"
closes them all and prints "closed"; exits when stdin closes or after --hold
seconds (bounded). Between commands it does nothing, so it takes no CPU from
what is measured."""
import argparse
import resource
import select
import socket
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("count", type=int)
parser.add_argument("mode")
parser.add_argument("--hold", type=float, default=600)
args = parser.parse_args()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

mode, _, arg = args.mode.partition(":")
head = b""
if mode in ("head", "tls-head"):
    size = int(arg)
    start = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
    head = (start + b"a" * max(0, size - len(start)))[:size]
tls = None
if mode == "tls-head":
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
# A handshake record header that announces 512 bytes, then the start of a
# ClientHello: the server must keep what it has read until the rest comes.
hello = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03]) + b"\x00" * 32

socks = []
failed = 0
for i in range(args.count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        for attempt in range(100):  # the listener's backlog may be full for a moment
            try:
                s.connect(("127.0.0.1", args.port))
                break
            except (ConnectionRefusedError, BlockingIOError, TimeoutError):
                time.sleep(0.01)
        if tls is not None:
            s.settimeout(30)
            s = tls.wrap_socket(s)
        if mode == "tls-hello":
            s.sendall(hello)
        if head:
            s.sendall(head)
        s.setblocking(False)
        socks.append(s)
    except OSError:
        failed += 1
        s.close()
print("open", len(socks), "failed", failed, flush=True)


def still_open(s):
    # The peer's close, whatever TLS records (session tickets) came before it.
    p = select.poll()
    p.register(s.fileno(), select.POLLIN | select.POLLRDHUP)
    for fd, ev in p.poll(0):
        if ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
            return False
    return True


deadline = time.monotonic() + args.hold
while time.monotonic() < deadline:
    r, _, _ = select.select([sys.stdin], [], [], 1.0)
    if not r:
        continue
    line = sys.stdin.readline()
    if not line:
        break
    if line.strip() == "close":
        for s in socks:
            s.close()
        socks = []
        print("closed", flush=True)
        continue
    print("open", sum(1 for s in socks if still_open(s)), flush=True)
