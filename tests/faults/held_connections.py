"""Idle clients holding every connection the service takes: held_connections.py PID SESSION_ID CAP GO_FILE.

Opens more connections than the service has descriptors; the service must take exactly CAP of
them. Prints "held" once a request on the first one was accepted, then waits for GO_FILE (NATS
has been restarted meanwhile) and asks on the same connection until the session is accepted
again, while every other connection stays open.
"""
import os
import resource
import socket
import sys
import time

PID = int(sys.argv[1])
SID = sys.argv[2].encode()
CAP = int(sys.argv[3])
GO = sys.argv[4]
ADDR = ("127.0.0.1", 3000)
CLIENTS = 400
REQUEST = b"GET / HTTP/1.1\r\nHost: auth\r\nCookie: taliro-pmx-session=" + SID + b"\r\n\r\n"


def fail(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)


def open_fds():
    return len(os.listdir(f"/proc/{PID}/fd"))


def status(sock):
    """Status of the answer to one request on a kept-alive connection (None: closed)."""
    sock.sendall(REQUEST)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += sock.recv(65536)
    return int(head.split()[1])


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
baseline = open_fds()
socks = [socket.create_connection(ADDR, timeout=10) for _ in range(CLIENTS)]
deadline = time.monotonic() + 20
while open_fds() < baseline + CAP and time.monotonic() < deadline:
    time.sleep(0.05)
held = open_fds() - baseline
if held != CAP:
    fail(f"the service holds {held} connections, want {CAP}")
s = status(socks[0])
if s != 200:
    fail(f"before the restart: {s}")
print("held", flush=True)

deadline = time.monotonic() + 60
while not os.path.exists(GO):
    if time.monotonic() > deadline:
        fail("NATS not restarted")
    time.sleep(0.05)
start = time.monotonic()
while True:
    s = status(socks[0])
    if s == 200:
        break
    if s is None or time.monotonic() - start > 30:
        fail(f"not accepted after the restart: {s}")
    time.sleep(0.2)
print(f"  accepted again {time.monotonic() - start:.2f} s after the restart, with {CLIENTS} clients connected")
if open_fds() - baseline > CAP:
    fail(f"the service holds {open_fds() - baseline} connections, more than {CAP}")
for i, sock in enumerate(socks[1:], 1):
    sock.setblocking(False)
    try:
        if sock.recv(1) == b"":
            fail(f"connection {i} closed by the service")
    except BlockingIOError:
        pass
print(f"  all {CLIENTS} connections still open", flush=True)
