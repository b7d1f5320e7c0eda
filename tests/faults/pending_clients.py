"""Clients while lookups are pending: pending_clients.py NATS_PID LEFT_ID STAYS_ID VELLGARD_SESSION.

With nats-server stopped (SIGSTOP), one client asks for session LEFT_ID and closes its connection
at once; a second asks for it and half-closes (the service sees the same end of stream, and this
client sees the service close without writing a byte); a third asks for session STAYS_ID and
pipelines a second request behind the pending first. Once nats-server runs again, both of the
third client's requests must be answered 200 and its refresh land; the caller then checks that
LEFT_ID's record did not change.
"""
import os
import signal
import socket
import subprocess
import sys
import time

NATS_PID = int(sys.argv[1])
LEFT, STAYS, SESSIONS = sys.argv[2], sys.argv[3], sys.argv[4]
ADDR = ("127.0.0.1", 3000)


def fail(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)


def request(sid, close=False):
    return (b"GET / HTTP/1.1\r\nHost: auth\r\nCookie: taliro-pmx-session=" + sid.encode() + b"\r\n" +
            (b"Connection: close\r\n" if close else b"") + b"\r\n")


def unread_by_nats():
    """Bytes that the stopped nats-server has not read from its clients (/proc/net/tcp): a lookup
    the service sends while it is stopped waits there."""
    total = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(":107E"):  # the server's end: local port 4222
                total += int(fields[4].split(":")[1], 16)
    return total


def show(sid):
    return subprocess.run([SESSIONS, "show", sid], check=True, capture_output=True, text=True).stdout


stays_before = show(STAYS)
os.kill(NATS_PID, signal.SIGSTOP)
try:
    left = socket.create_connection(ADDR, timeout=10)
    left.sendall(request(LEFT))
    left.close()
    # The service closes at once, while the lookup is still pending (it would fail after 5 s:
    # nats-server has to run again well before that).
    half = socket.create_connection(ADDR, timeout=2)
    half.sendall(request(LEFT))
    half.shutdown(socket.SHUT_WR)
    try:
        written = half.recv(65536)
        closed = written == b""
    except socket.timeout:
        written, closed = b"", False
    half.close()
    print(f"  connection closed at once by the service: {closed}, bytes written: {len(written)}", flush=True)
    stays = socket.create_connection(ADDR, timeout=10)
    unread = unread_by_nats()
    stays.sendall(request(STAYS))
    deadline = time.monotonic() + 10
    while unread_by_nats() <= unread:  # until its lookup waits for the server
        if time.monotonic() > deadline:
            fail("the staying client's lookup was not sent")
        time.sleep(0.01)
    stays.sendall(request(STAYS, close=True))
finally:
    os.kill(NATS_PID, signal.SIGCONT)

data = b""
while True:
    chunk = stays.recv(65536)
    if not chunk:
        break
    data += chunk
statuses = [line.split()[1] for line in data.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]
if statuses != [b"200", b"200"]:
    fail(f"pipelined requests answered {statuses}: {data[:300]!r}")
deadline = time.monotonic() + 10
while show(STAYS) == stays_before:
    if time.monotonic() > deadline:
        fail("the staying client's refresh did not land")
    time.sleep(0.1)
print("  both pipelined requests answered 200; the staying client's refresh landed", flush=True)
if not closed or written:
    fail("the connection of a client that left was not closed at once, or written to")
