"""Small load clients for the fault cases; every run is bounded in count and time.

burst N ID          N requests at once, each on a connection of its own; once all have been
                    sent, prints "sent" on standard output, then one line per request when done:
                    "STATUS SECONDS" (STATUS 0: no answer within 15 s).
loop SECONDS ID...  keep-alive clients cycling through the ids for SECONDS; prints
                    "STATUS COUNT" lines and "max SECONDS" (the slowest request).
paced SECONDS RATE ID...
                    RATE requests a second for SECONDS, cycling through the ids, on keep-alive
                    clients enough that a waiting request delays none of the others; prints
                    "START END STATUS" per request (wall-clock seconds), in order of start.
"""
import http.client
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HOST, PORT = "127.0.0.1", 3000
COOKIE = "taliro-pmx-session"


def one_request(conn, sid):
    conn.request("GET", "/", headers={"Cookie": f"{COOKIE}={sid}"})
    resp = conn.getresponse()
    resp.read()
    return resp.status


def burst(n, sid):
    results = [None] * n
    ready = threading.Barrier(n + 1)
    sent = threading.Barrier(n + 1)

    def run(i):
        conn = http.client.HTTPConnection(HOST, PORT, timeout=15)
        conn.connect()
        ready.wait()
        start = time.monotonic()
        conn.putrequest("GET", "/", skip_accept_encoding=True)
        conn.putheader("Cookie", f"{COOKIE}={sid}")
        conn.endheaders()
        sent.wait()
        try:
            resp = conn.getresponse()
            resp.read()
            results[i] = (resp.status, time.monotonic() - start)
        except OSError:
            results[i] = (0, time.monotonic() - start)
        conn.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    ready.wait()
    sent.wait()
    print("sent", flush=True)
    for t in threads:
        t.join()
    for status, seconds in results:
        print(f"{status} {seconds:.3f}")


def loop(seconds, ids, clients=4):
    deadline = time.monotonic() + seconds
    counts = {}
    slowest = [0.0]
    lock = threading.Lock()

    def run(k):
        conn = http.client.HTTPConnection(HOST, PORT, timeout=15)
        i = k
        local = {}
        worst = 0.0
        while time.monotonic() < deadline and i < 1_000_000:
            start = time.monotonic()
            try:
                status = one_request(conn, ids[i % len(ids)])
            except OSError:
                status = 0
                conn.close()
                conn = http.client.HTTPConnection(HOST, PORT, timeout=15)
                time.sleep(0.05)
            worst = max(worst, time.monotonic() - start)
            local[status] = local.get(status, 0) + 1
            i += clients
        with lock:
            for status, count in local.items():
                counts[status] = counts.get(status, 0) + count
            slowest[0] = max(slowest[0], worst)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for status, count in sorted(counts.items()):
        print(f"{status} {count}")
    print(f"max {slowest[0]:.3f}")


def paced(seconds, rate, ids, clients=128):
    local = threading.local()
    records = []
    lock = threading.Lock()

    def run(sid):
        if getattr(local, "conn", None) is None:
            local.conn = http.client.HTTPConnection(HOST, PORT, timeout=15)
        start = time.time()
        try:
            status = one_request(local.conn, sid)
        except OSError:
            status = 0
            local.conn.close()
            local.conn = None
        end = time.time()
        with lock:
            records.append((start, end, status))

    with ThreadPoolExecutor(clients) as pool:
        began = time.monotonic()
        for i in range(int(seconds * rate)):
            delay = began + i / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            pool.submit(run, ids[i % len(ids)])
    for start, end, status in sorted(records):
        print(f"{start:.6f} {end:.6f} {status}")


if __name__ == "__main__":
    if sys.argv[1] == "burst":
        burst(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "loop":
        loop(float(sys.argv[2]), sys.argv[3:])
    elif sys.argv[1] == "paced":
        paced(float(sys.argv[2]), float(sys.argv[3]), sys.argv[4:])
    else:
        sys.exit(f"unknown mode {sys.argv[1]}")
