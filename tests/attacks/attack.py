"""Attacks on the real service's budgets: attack.py KIND PID SESSION_ID [ARGS...].

  headers N SIZE   N connections, each sending SIZE bytes of a header section that never ends;
                   prints the service's peak resident size while they are held.
  idle N           N connections held idle at the connection cap: half never send a byte, half
                   send one request and then stay.
  metrics N        N idle connections to the metrics listener (127.0.0.1:9464).
  slow N HELD auth|metrics
                   N connections to that listener that each send a header byte every 3 s and
                   never end their request, until the service holds HELD of them; meanwhile
                   checks (scrapes on the metrics listener) must be answered.

Meanwhile legitimate checks (a request with the session and a 10.8 KB Cookie header, each on a
new connection as a proxy opens them) must keep being answered 200. Prints figures; exits 1 with
"FAIL: ..." when a check fails.
"""
import os
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import process_facts  # noqa: E402

KIND = sys.argv[1]
PID = int(sys.argv[2])
SID = sys.argv[3].encode()
AUTH = ("127.0.0.1", 3000)
METRICS = ("127.0.0.1", 9464)
# The large Cookie header that browsers send to some sites, with the session among the cookies.
BIG_COOKIE = b"; ".join(b"c%03d=%s" % (i, b"v" * 100) for i in range(100))[:10_700]
CHECK = (b"GET / HTTP/1.1\r\nHost: auth\r\nCookie: " + BIG_COOKIE + b"; taliro-pmx-session=" + SID +
         b"\r\nConnection: close\r\n\r\n")


def fail(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)




def answer(sock):
    """The answer's status line and the rest, read until the service closes; None if nothing."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data or None


def check(what, address=AUTH, request=CHECK, timeout=15):
    """One legitimate request on a new connection: its status and how long it took."""
    start = time.monotonic()
    try:
        s = socket.create_connection(address, timeout=timeout)
        s.sendall(request)
        data = answer(s)
        s.close()
    except OSError as e:
        fail(f"{what}: {e}")
    took = time.monotonic() - start
    status = int(data.split()[1]) if data else None
    if status != 200:
        fail(f"{what}: answered {data[:60] if data else None} after {took:.2f} s")
    return took


def checks(what, n=10):
    took = [check(what) for _ in range(n)]
    print(f"  {n} checks with the 10.8 KB cookie {what}: all 200, slowest {max(took):.3f} s", flush=True)


def connect_many(n, address=AUTH):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(address)
        except BlockingIOError:
            pass
        socks.append(s)
    # Connected once writable (accepted or in the backlog alike).
    deadline = time.monotonic() + 30
    for s in socks:
        s.setblocking(True)
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            s.getpeername()
        except OSError:
            time.sleep(0.01)
    return socks


def closed_by_service(socks):
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(65536) == b"":
                n += 1
            else:
                n += 1  # an answer: closed after it
        except BlockingIOError:
            pass
        except OSError:
            n += 1
    return n


def headers(n, size):
    before = process_facts.rss_kib(PID)
    socks = connect_many(n)
    head = b"GET / HTTP/1.1\r\nHost: auth\r\nX-Pad: " + b"a" * (size - 32)
    peak = before
    start = time.monotonic()
    for i, s in enumerate(socks):
        try:
            s.settimeout(5)
            s.sendall(head)
        except OSError:
            pass
        if i % 200 == 0:
            peak = max(peak, process_facts.rss_kib(PID))
    sent = time.monotonic() - start
    # Until the service has read what it takes (its resident size stops growing), at most 20 s.
    last, still = -1, 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and still < 5:
        now = process_facts.rss_kib(PID)
        peak = max(peak, now)
        still = still + 1 if now == last else 0
        last = now
        time.sleep(0.2)
    checks(f"with {n} unfinished header sections of {size} B held")
    peak = max(peak, process_facts.rss_kib(PID))
    answered = {}
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(100)
            key = data.split(b"\r\n")[0].decode() if data else "closed"
        except BlockingIOError:
            key = "held"
        except OSError:
            key = "reset"
        answered[key] = answered.get(key, 0) + 1
    for s in socks:
        s.close()
    print(f"  {n} x {size} B of endless headers (sent in {sent:.1f} s): resident {before / 1024:.1f} MiB before,"
          f" peak {peak / 1024:.1f} MiB; connections: {answered}", flush=True)
    print(f"peak_mib {peak / 1024:.1f}", flush=True)


def idle(n):
    baseline = process_facts.open_fds(PID)
    half = n // 2
    never = connect_many(half)
    used = []
    for _ in range(n - half):
        s = socket.create_connection(AUTH, timeout=15)
        s.sendall(b"GET / HTTP/1.1\r\nHost: auth\r\n\r\n")
        data = s.recv(65536)
        if not data.startswith(b"HTTP/1.1 401"):
            fail(f"attacker's request: {data[:60]}")
        used.append(s)
    print(f"  {n} idle connections open ({half} never used), the service holds {process_facts.open_fds(PID) - baseline}", flush=True)
    checks(f"with {n} idle connections held")
    # The ones that never sent a byte go at their first-byte deadline.
    start = time.monotonic()
    while closed_by_service(never) < half and time.monotonic() - start < 30:
        time.sleep(0.5)
    print(f"  after {time.monotonic() - start:.1f} s more: {closed_by_service(never)} of {half} never-used and"
          f" {closed_by_service(used)} of {n - half} used connections closed by the service", flush=True)
    if closed_by_service(never) < half:
        fail("connections that never sent a byte are still open")
    checks("afterwards", 3)
    for s in never + used:
        s.close()


def metrics(n):
    baseline = process_facts.open_fds(PID)
    socks = connect_many(n, METRICS)
    time.sleep(0.5)
    held = process_facts.open_fds(PID) - baseline
    scrape = b"GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n"
    took = check("a scrape", METRICS, scrape)
    held = max(held, process_facts.open_fds(PID) - baseline)
    print(f"  {n} idle connections to the metrics listener: the service holds {held};"
          f" a scrape answered in {took:.3f} s", flush=True)
    if held > 64 + 1:
        fail(f"the metrics listener holds {held} connections")
    checks(f"with {n} connections to the metrics listener")
    for s in socks:
        s.close()


def slow(n, held, where):
    address = METRICS if where == "metrics" else AUTH
    # Connections of an attack before may still be closing.
    baseline, start = -1, time.monotonic()
    while process_facts.open_fds(PID) != baseline and time.monotonic() - start < 20:
        baseline = process_facts.open_fds(PID)
        time.sleep(0.3)
    socks = connect_many(n, address)
    for s in socks:
        try:
            s.send(b"GET / HTTP/1.1\r\nHost: auth\r\nX-Slow: ")
        except OSError:
            pass
    stop = threading.Event()

    def trickle():
        while not stop.wait(3):
            for s in socks:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    sender = threading.Thread(target=trickle, daemon=True)
    sender.start()
    start = time.monotonic()
    while process_facts.open_fds(PID) - baseline < held and time.monotonic() - start < 30:
        time.sleep(0.1)
    holding = process_facts.open_fds(PID) - baseline
    if holding < held:
        fail(f"the service holds only {holding} of the slow senders' connections")
    print(f"  {n} slow senders on the {where} listener (a header byte every 3 s), the service holds {holding}",
          flush=True)
    if where == "metrics":
        scrape = b"GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n"
        took = [check("a scrape", METRICS, scrape) for _ in range(5)]
        print(f"  5 scrapes with them held: all 200, slowest {max(took):.3f} s", flush=True)
    else:
        checks(f"with {n} slow senders held")
    stop.set()
    sender.join()
    print(f"  {closed_by_service(socks)} of the {n} slow senders closed by the service to make room", flush=True)
    for s in socks:
        s.close()


soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
{"headers": lambda: headers(int(sys.argv[4]), int(sys.argv[5])),
 "idle": lambda: idle(int(sys.argv[4])),
 "metrics": lambda: metrics(int(sys.argv[4])),
 "slow": lambda: slow(int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])}[KIND]()
