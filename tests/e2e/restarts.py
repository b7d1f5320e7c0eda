#!/usr/bin/python3
"""Restarts under load: holds the service's listening socket the way systemd's socket units do
(passed on as fd 3 with LISTEN_FDS=1 and LISTEN_PID), restarts the service RESTARTS times
(SIGTERM, the old process's end, a new process) while clients send RATE requests per second
through the proxy at 127.0.0.1:80, half with the session's cookie (answered 200 by the
application) and half without (401). Exits 0 when every answer was 200 or 401 and every stop
ended with status 0; 77 when the service does not take the socket (it then binds its own
address, which the held socket occupies).

usage: restarts.py VELLGARD CONFIG SESSION_ID SITE RESTARTS RATE OUTDIR [SOCKET]
With SOCKET the held socket is a Unix socket at that path (mode 0660), as vellgard.socket's;
otherwise 127.0.0.1:3000.
"""
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time

VELLGARD, CONFIG, SESSION, SITE, RESTARTS, RATE, OUT = sys.argv[1:8]
SOCKET = sys.argv[8] if len(sys.argv) > 8 else None
RESTARTS, RATE = int(RESTARTS), float(RATE)
CLIENTS = 12
LISTENING = b"Listening for Forward auth request on"

results = {"answers": {}, "errors": {}}
lock = threading.Lock()
stop = threading.Event()


def count(kind, key):
    with lock:
        results[kind][key] = results[kind].get(key, 0) + 1


def client(n):
    """Paced: request k of this client is due at start + k * CLIENTS / RATE."""
    conn = None
    period = CLIENTS / RATE
    due = time.monotonic() + n * period / CLIENTS
    k = 0
    while not stop.is_set():
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        due += period
        headers = {"Host": SITE}
        if k % 2 == 0:
            headers["Cookie"] = "taliro-pmx-session=" + SESSION
        k += 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=15)
            conn.request("GET", "/page", headers=headers)
            answer = conn.getresponse()
            answer.read()
            count("answers", answer.status)
            if answer.will_close:
                conn.close()
                conn = None
        except Exception as e:  # a failed request is what the case looks for
            count("errors", type(e).__name__)
            conn = None


def start(i):
    out = open(os.path.join(OUT, "svc%d.out" % i), "wb")
    err = open(os.path.join(OUT, "svc%d.err" % i), "wb")
    env = dict(os.environ, LISTEN_FDS="1", VELLGARD_SHUTDOWN_GRACE="PT10S")
    # LISTEN_PID names the process that execs the service: only the service takes the socket.
    process = subprocess.Popen(["sh", "-c", 'export LISTEN_PID=$$; exec "$0" "$@"', VELLGARD, "-c", CONFIG],
                               stdout=out, stderr=err, env=env, pass_fds=(3,))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if LISTENING in open(out.name, "rb").read():
            return process
        if process.poll() is not None:
            text = open(err.name, "rb").read().decode(errors="replace")
            if i == 0 and "in use" in text:
                print("skipped: the service does not take a socket passed by LISTEN_FDS: " + text.strip())
                sys.exit(77)
            sys.exit("service %d ended during start-up (%d): %s" % (i, process.returncode, text))
        time.sleep(0.02)
    process.kill()
    sys.exit("service %d did not listen" % i)


def main():
    if SOCKET:
        held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        held.bind(SOCKET)
        os.chmod(SOCKET, 0o660)
    else:
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", 3000))
    held.listen(1024)
    os.dup2(held.fileno(), 3)  # inheritable, unlike the socket itself
    process = start(0)
    clients = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    began = time.monotonic()
    for thread in clients:
        thread.start()
    statuses = []
    for i in range(1, RESTARTS + 1):
        time.sleep(1.0)
        process.send_signal(signal.SIGTERM)
        statuses.append(process.wait(timeout=30))
        process = start(i)
    time.sleep(1.0)
    stop.set()
    for thread in clients:
        thread.join()
    took = time.monotonic() - began
    process.send_signal(signal.SIGTERM)
    statuses.append(process.wait(timeout=30))
    answered = sum(results["answers"].values())
    print("%d restarts, %d requests in %.1f s (%.0f per second): answers %s, connection errors %s, exit statuses %s"
          % (RESTARTS, answered + sum(results["errors"].values()), took, answered / took,
             dict(sorted(results["answers"].items())), results["errors"], statuses))
    bad = {s: n for s, n in results["answers"].items() if s not in (200, 401)}
    if bad or results["errors"] or any(statuses) or 200 not in results["answers"] or 401 not in results["answers"]:
        sys.exit("FAIL: requests lost across the restarts")


main()
