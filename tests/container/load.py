#!/usr/bin/python3
"""A small steady load through the proxy at 127.0.0.1:80: CLIENTS kept-alive clients together
send RATE requests per second for SITE with the session's cookie, until the file STOP exists.
Prints the count of each answer and of each client-side error as JSON.

usage: load.py SITE SESSION_ID RATE STOP
"""
import http.client
import json
import os
import sys
import threading
import time

SITE, SESSION, RATE, STOP = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
CLIENTS = 4
counts = {}
lock = threading.Lock()


def count(key):
    with lock:
        counts[key] = counts.get(key, 0) + 1


def client(n):
    period = CLIENTS / RATE
    due = time.monotonic() + n * period / CLIENTS
    conn = None
    while not os.path.exists(STOP):
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        due += period
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=15)
            conn.request("GET", "/whoami", headers={"Host": SITE, "Cookie": "taliro-pmx-session=" + SESSION})
            answer = conn.getresponse()
            answer.read()
            count(str(answer.status))
        except (OSError, http.client.HTTPException) as e:
            count(type(e).__name__)
            conn = None


threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(counts, sort_keys=True))
