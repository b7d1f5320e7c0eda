#!/usr/bin/python3
"""Clients of the lifecycle cases.

steady ID OUT STOP: requests with the session, one after the other on one kept-alive connection
    (a new one when the service closes it), until the file STOP exists; one line per request in
    OUT: "<wall time sent> <status> <token>" or "<wall time sent> ERR <what>".
check OUT MARK OLD_KEY NEW_KEY: every request of OUT answered 200 with a token signed under one
    of the keys; every one sent after MARK (wall time) signed under NEW_KEY; both keys seen.
idle READY: one request on a kept-alive connection, then waits; writes "idle" to READY, then
    "closed <seconds>" once the service closes the connection (at most 30 s).
silent READY: connects without ever sending; writes "connected" to READY, then "closed
    <seconds>" once the service closes the connection (at most 30 s).
slow READY: begins a request and sends its header section a byte every half second, never
    ending it; writes "sending" to READY after the first line, then "closed <seconds>" once the
    service closes the connection (at most 30 s).
late READY GO: connects without sending, writes "connected" to READY; once the file GO exists
    sends a request and prints the answer's head.
notify SOCKET OUT: receives the service manager notifications on the datagram socket, one
    message per line of OUT.
full_notify SOCKET READY: a service manager's socket that takes no notification: its queue is
    filled, then nothing is read; writes "full" to READY.
"""
import base64
import hashlib
import hmac
import http.client
import os
import socket
import sys
import time


def write_line(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def steady(session, out, stop):
    conn = None
    with open(out, "w", buffering=1) as f:
        while not os.path.exists(stop):
            sent = time.time()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", 3000, timeout=10)
                conn.request("GET", "/", headers={"Cookie": "taliro-pmx-session=" + session})
                answer = conn.getresponse()
                answer.read()
                auth = answer.getheader("Authorization") or ""
                f.write("%.6f %d %s\n" % (sent, answer.status, auth.removeprefix("Vexor ")))
                if answer.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except Exception as e:  # any failure is a finding of the case
                f.write("%.6f ERR %s\n" % (sent, type(e).__name__))
                conn = None


def signed_by(token, key):
    head, payload, sig = token.split(".")
    mac = hmac.new(key.encode(), (head + "." + payload).encode(), hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).rstrip(b"=").decode() == sig


def check(out, mark, old_key, new_key):
    mark = float(mark)
    seen = {"old": 0, "new": 0}
    lines = open(out).read().split("\n")
    for line in filter(None, lines):
        sent, status, token = (line.split(" ", 2) + [""])[:3]
        if status != "200":
            sys.exit("request failed: " + line)
        old, new = signed_by(token, old_key), signed_by(token, new_key)
        if not (old or new):
            sys.exit("token under neither key: " + line)
        if float(sent) > mark and not new:
            sys.exit("sent after the reload, signed under the old key: " + line)
        seen["new" if new else "old"] += 1
    if not seen["old"] or not seen["new"]:
        sys.exit("both keys not seen: %r" % seen)
    print("%d under the old key, %d under the new one, none failed" % (seen["old"], seen["new"]))


def idle(ready):
    conn = socket.create_connection(("127.0.0.1", 3000))
    conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    conn.settimeout(30)
    head = b""
    while b"\r\n\r\n" not in head:
        head += conn.recv(4096)
    write_line(ready, "idle")
    wait_closed(conn, ready)


def silent(ready):
    conn = socket.create_connection(("127.0.0.1", 3000))
    conn.settimeout(30)
    write_line(ready, "connected")
    wait_closed(conn, ready)


def wait_closed(conn, ready):
    start = time.monotonic()
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    write_line(ready, "closed %.2f" % (time.monotonic() - start))


def slow(ready):
    conn = socket.create_connection(("127.0.0.1", 3000))
    conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
    write_line(ready, "sending")
    conn.settimeout(0.5)
    start = time.monotonic()
    while time.monotonic() - start < 30:
        try:
            if not conn.recv(4096):
                break
        except socket.timeout:
            pass
        except OSError:
            break
        try:
            conn.sendall(b"a")
        except OSError:
            break
    write_line(ready, "closed %.2f" % (time.monotonic() - start))


def late(ready, go):
    conn = socket.create_connection(("127.0.0.1", 3000))
    write_line(ready, "connected")
    for _ in range(1000):
        if os.path.exists(go):
            break
        time.sleep(0.01)
    conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    conn.settimeout(10)
    answer = b""
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                break
            answer += data
    except OSError:
        pass
    sys.stdout.write(answer.decode(errors="replace").split("\r\n\r\n")[0].replace("\r", "") + "\n")


def notify(path, out):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    while True:
        message = sock.recv(4096).decode()
        write_line(out, message.replace("\n", " "))


def full_notify(path, ready):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sender.setblocking(False)
    try:
        while True:
            sender.sendto(b"X=1", path)
    except BlockingIOError:
        pass
    write_line(ready, "full")
    while True:
        time.sleep(60)


if __name__ == "__main__":
    {"steady": steady, "check": check, "idle": idle, "silent": silent, "slow": slow, "late": late, "notify": notify,
     "full_notify": full_notify}[sys.argv[1]](*sys.argv[2:])
