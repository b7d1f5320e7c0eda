"""Clients holding every connection the service takes: held_connections.py PID SESSION_ID CAP GO_FILE.

Opens more connections than the service has descriptors, each with a request begun and not
finished (idle ones would be closed to make room for those waiting); the service must take
exactly CAP of them. Prints "held" once it does, then waits for GO_FILE (NATS has been restarted
meanwhile and the service has reconnected) and finishes the request on the first connection,
which must be accepted, while every other connection stays open.
"""
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import process_facts  # noqa: E402

PID = int(sys.argv[1])
SID = sys.argv[2].encode()
CAP = int(sys.argv[3])
GO = sys.argv[4]
ADDR = ("127.0.0.1", 3000)
CLIENTS = 400
# Without the blank line that ends it: sent at GO.
BEGUN = b"GET / HTTP/1.1\r\nHost: auth\r\nCookie: taliro-pmx-session=" + SID + b"\r\n"


def fail(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)



def status(sock, rest):
    """Status of the answer once the request is finished with `rest` (None: closed)."""
    sock.sendall(rest)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    return int(data.split()[1])


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
baseline = process_facts.open_fds(PID)
socks = []
for _ in range(CLIENTS):
    # Begun at once: a connection that has sent nothing would make room for the next.
    socks.append(socket.create_connection(ADDR, timeout=10))
    socks[-1].sendall(BEGUN)
deadline = time.monotonic() + 20
while process_facts.open_fds(PID) < baseline + CAP and time.monotonic() < deadline:
    time.sleep(0.05)
held = process_facts.open_fds(PID) - baseline
if held != CAP:
    fail(f"the service holds {held} connections, want {CAP}")
print("held", flush=True)

deadline = time.monotonic() + 60
while not os.path.exists(GO):
    if time.monotonic() > deadline:
        fail("NATS not restarted")
    time.sleep(0.05)
s = status(socks[0], b"\r\n")
if s != 200:
    fail(f"not accepted after the restart: {s}")
print(f"  accepted on a held connection after the restart, with {CLIENTS} clients connected")
if process_facts.open_fds(PID) - baseline > CAP:
    fail(f"the service holds {process_facts.open_fds(PID) - baseline} connections, more than {CAP}")
for i, sock in enumerate(socks[1:], 1):
    sock.setblocking(False)
    try:
        if sock.recv(1) == b"":
            fail(f"connection {i} closed by the service")
    except BlockingIOError:
        pass
print(f"  all {CLIENTS - 1} other connections still open", flush=True)
