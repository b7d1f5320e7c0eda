"""Bad HTTP input against the running service: http_abuse.py PID SESSION_ID.

After every group the process must be alive, a good request for the live session must be
answered 200 with a token, and the service must not keep descriptors of closed connections.
VELLGARD_RSS_LIMIT_MIB (default 64) bounds the resident size under endless lines.
"""
import os
import resource
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import process_facts  # noqa: E402

PID = int(sys.argv[1])
SID = sys.argv[2]
ADDR = ("127.0.0.1", 3000)
COOKIE = b"taliro-pmx-session"
TIMEOUT = 5.0
failures = []


class Hang(Exception):
    pass


def alive():
    try:
        with open(f"/proc/{PID}/stat") as f:
            return f.read().split(") ")[1][0] not in "ZX"
    except OSError:
        return False



def read_response(sock):
    """(status, headers, body) of the next response, or None when the server closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise Hang("no answer within %.0f s" % TIMEOUT)
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get(b"content-length", b"0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def exchange(data, responses=1):
    """Sends DATA on a new connection; the statuses of up to RESPONSES answers (None: closed)."""
    sock = socket.create_connection(ADDR, timeout=TIMEOUT)
    try:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may stop reading early; what it answered still counts
        out = []
        for _ in range(responses):
            r = read_response(sock)
            out.append(r)
            if r is None:
                break
            if r[3]:  # bytes of the next response already read
                sock = _Prefixed(sock, r[3])
        return out
    finally:
        sock.close()


class _Prefixed:
    def __init__(self, sock, prefix):
        self.sock, self.prefix = sock, prefix

    def recv(self, n):
        if self.prefix:
            out, self.prefix = self.prefix, b""
            return out
        return self.sock.recv(n)

    def close(self):
        self.sock.close()


def request(headers=b"", target=b"/"):
    return b"GET " + target + b" HTTP/1.1\r\nHost: auth\r\n" + headers + b"Connection: close\r\n\r\n"


def cookie(value):
    return b"Cookie: " + value + b"\r\n"


def sid_cookie(sid=SID.encode()):
    return cookie(COOKIE + b"=" + sid)


def status_of(data):
    r = exchange(data)[0]
    return None if r is None else r[0]


def check(name, ok, detail=""):
    if not ok:
        failures.append(name)
        print(f"FAIL: {name} {detail}", flush=True)


def good_request_answered(after):
    r = exchange(request(sid_cookie()))[0]
    ok = r is not None and r[0] == 200 and r[1].get(b"authorization", b"").startswith(b"Vexor ")
    check(f"good request after {after}", ok, repr(r and r[:2]))
    check(f"process alive after {after}", alive())


def fds_reach(count, seconds=10):
    """Waits (bounded) until the service holds at least COUNT descriptors; the last reading."""
    deadline = time.monotonic() + seconds
    while True:
        now = process_facts.open_fds(PID)
        if now >= count or time.monotonic() >= deadline:
            return now
        time.sleep(0.05)


def fds_settle(baseline, after):
    # Closed connections must be released; a few may still be on their way out. Connections still
    # in the listen backlog are accepted (and counted) late, so the count must stay down for two
    # reads in a row, and the verdict and the message use the same reading.
    deadline = time.monotonic() + 5
    low_reads = 0
    while True:
        count = process_facts.open_fds(PID)
        low_reads = low_reads + 1 if count <= baseline + 5 else 0
        if low_reads >= 2 or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    check(f"descriptors released after {after}", count <= baseline + 5, f"{baseline} -> {count}")


def group(name, fn):
    before = len(failures)
    start = time.monotonic()
    try:
        fn()
    except Hang as e:
        check(name, False, str(e))
    good_request_answered(name)
    verdict = "ok" if len(failures) == before else "FAILED"
    print(f"{verdict}: {name} ({time.monotonic() - start:.1f} s)", flush=True)


# A refusal of the request itself: 400 or closed, never an answer that decides a session.
def malformed():
    cases = [
        b"GARBAGE\r\n\r\n",
        b"GET\r\n\r\n",
        b"GET /\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"GET / http/1.1\r\n\r\n",
        b"GET / HTTP/1.1 extra\r\n\r\n",
        b"GET  /  HTTP/1.1\r\n\r\n",
        b"GET /\x01\x7f HTTP/1.1\r\n\r\n",
        b"\x00" * 64 + b"\r\n\r\n",
        bytes(range(128, 256)) + b"\r\n\r\n",
        b"\r\n" * 2000,
        b"GET / HTTP/1.1\r\nHost x\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nCookie : a=b\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\n: empty-name\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + COOKIE + b"=" + SID.encode() + b"\x00\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100000,
        b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nxx\r\n0\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
    ]
    for data in cases:
        s = status_of(data)
        check(f"malformed {data[:40]!r}", s in (None, 400), f"answered {s}")
    # A folded header line is either refused or read as one line; it never fails the process.
    s = status_of(b"GET / HTTP/1.1\r\nHost: x\r\nCookie: a=b;\r\n " + COOKIE + b"=" + SID.encode() + b"\r\n\r\n")
    check("folded Cookie line", s in (None, 400, 200), f"answered {s}")
    # The same on a kept-alive connection after a good exchange: the first is answered.
    out = exchange(b"GET / HTTP/1.1\r\nHost: a\r\n\r\nBOGUS LINE\r\n\r\n", responses=2)
    check("pipelined garbage: first answered", out[0] is not None and out[0][0] == 401, repr(out))
    check("pipelined garbage: second refused", len(out) == 1 or out[1] is None or out[1][0] == 400, repr(out))


def transfer_codings():
    # Anything but a lone "chunked" is refused, and what follows is not read as a request.
    for coding in [b"xchunked", b"chunked, gzip", b"gzip", b"gzip, chunked"]:
        out = exchange(b"GET / HTTP/1.1\r\nHost: auth\r\nTransfer-Encoding: " + coding + b"\r\n\r\n0\r\n\r\n" +
                       request(sid_cookie()), responses=2)
        ok = out[0] is not None and out[0][0] == 400 and (len(out) == 1 or out[1] is None)
        check(f"transfer coding {coding!r}", ok, repr([r and r[0] for r in out]))
    out = exchange(b"GET / HTTP/1.1\r\nHost: auth\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n0\r\n\r\n" +
                   request(sid_cookie()), responses=2)
    check("lone chunked coding read as one request", [r and r[0] for r in out] == [401, 200], repr(out))


def absolute_targets():
    cases = [(b"GET", b"http://auth/", 200), (b"GET", b"http://auth/?a=1", 200), (b"GET", b"http://auth", 200),
             (b"HEAD", b"HTTP://auth:3000/", 200), (b"GET", b"http://auth/other", 404), (b"POST", b"http://auth/", 405)]
    for method, target, want in cases:
        data = method + b" " + target + b" HTTP/1.1\r\nHost: auth\r\n" + sid_cookie() + b"Connection: close\r\n\r\n"
        s = status_of(data)
        check(f"absolute-form {method.decode()} {target!r}", s == want, f"answered {s}, want {want}")



def endless_lines():
    # 100 connections each push up to 100 MiB of one chunk extension or trailer line that never
    # ends; each is refused and closed once its read buffer is full, and the process stays small.
    limit_kib = int(os.environ.get("VELLGARD_RSS_LIMIT_MIB", "64")) * 1024
    baseline = process_facts.open_fds(PID)
    total = 100 * 1024 * 1024
    head = b"GET / HTTP/1.1\r\nHost: auth\r\nTransfer-Encoding: chunked\r\n\r\n"
    starts = [head + b"1;a=", head + b"1\r\na\r\n0\r\nX-Trailer: "]
    block = b"a" * 65536
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(100):
        s = socket.create_connection(ADDR, timeout=TIMEOUT)
        s.setblocking(False)
        c = {"sock": s, "out": starts[i % 2], "sent": 0, "answer": b"", "closed": False}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    start = time.monotonic()
    peak = process_facts.rss_kib(PID)
    while time.monotonic() - start < 60 and peak < limit_kib:
        open_ones = [c for c in conns if not c["closed"] and c["sent"] < total]
        if not open_ones:
            break
        for key, mask in sel.select(timeout=0.05):
            c = key.data
            if c["closed"]:
                continue
            try:
                if mask & selectors.EVENT_READ:
                    data = c["sock"].recv(65536)
                    c["answer"] += data
                    if not data:
                        c["closed"] = True
                if mask & selectors.EVENT_WRITE and not c["closed"] and c["sent"] < total:
                    n = c["sock"].send(c["out"] or block[: min(len(block), total - c["sent"])])
                    c["sent"] += n
                    c["out"] = c["out"][n:]
                    if c["sent"] >= total:
                        sel.modify(c["sock"], selectors.EVENT_READ, c)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                c["closed"] = True
            if c["closed"]:
                sel.unregister(c["sock"])
        peak = max(peak, process_facts.rss_kib(PID))
    elapsed = time.monotonic() - start
    sent = sum(c["sent"] for c in conns)
    answered = sum(1 for c in conns if c["answer"].startswith(b"HTTP/1.1 400 "))
    others = [c["answer"][:40] for c in conns if c["answer"] and not c["answer"].startswith(b"HTTP/1.1 400 ")]
    closed = sum(1 for c in conns if c["closed"])
    for c in conns:
        c["sock"].close()
    print(f"  100 endless lines: peak resident size {peak / 1024:.1f} MiB, {sent / 1048576:.1f} MiB sent in"
          f" {elapsed:.2f} s, {closed} closed by the service, {answered} answers 400 read")
    check("resident size under endless lines", peak < limit_kib, f"{peak} KiB")
    check("connections with endless lines closed", closed == 100, f"{closed} of 100")
    check("endless lines answered 400 or reset", not others, repr(others[:3]))
    # The service reads and drops what follows a refusal for a moment before it closes: the next
    # group counts descriptors from here.
    fds_settle(baseline, "endless lines")


def oversized_headers():
    limit = 32 * 1024
    cases = [
        ("one long header", request(b"X-Big: " + b"a" * (limit + 100) + b"\r\n")),
        ("long cookie header", request(cookie(COOKIE + b"=" + b"k" * (limit + 100)))),
        ("many headers", request(b"".join(b"X-H%05d: %s\r\n" % (i, b"v" * 30) for i in range(2000)))),
        ("long target", request(target=b"/" + b"a" * (limit + 100))),
        ("far beyond the limit", request(b"X-Big: " + b"a" * (1024 * 1024) + b"\r\n")),
    ]
    for name, data in cases:
        s = status_of(data)
        check(f"oversized headers: {name}", s in (None, 431), f"answered {s}")


def many_cookies():
    sid = SID.encode()
    # Each close to the 32 KiB header limit.
    others = b"; ".join(b"c%04d=v%04d" % (i, i) for i in range(2300))  # about 29 KiB
    lines = b"".join(cookie(b"c%04d=v" % i) for i in range(1700))  # about 28 KiB
    cases = [
        ("2300 cookies, session last", request(cookie(others + b"; " + COOKIE + b"=" + sid)), 200),
        ("2300 cookies, session first", request(cookie(COOKIE + b"=" + sid + b"; " + others)), 200),
        ("2300 cookies, no session", request(cookie(others)), 401),
        ("1700 Cookie headers, session last", request(lines + sid_cookie()), 200),
        ("1700 Cookie headers, later bogus session wins", request(sid_cookie() + lines + sid_cookie(b"bogus")), 401),
        ("1100 session cookies, live one last",
         request(cookie(b"; ".join(COOKIE + b"=x%d" % i for i in range(1100)) + b"; " + COOKIE + b"=" + sid)), 200),
    ]
    for name, data, want in cases:
        s = status_of(data)
        check(f"many cookies: {name}", s == want, f"answered {s}, want {want}")


def percent_escapes():
    encoded = "".join("%%%02X" % b for b in SID.encode()).encode()
    for bad in [b"%", b"%Z", b"%ZZ", b"%4", b"%2", b"%%", b"%C3%28", b"%FF", b"%ED%A0%80", b"%00", b"%0A",
                b"%E2%82", b"abc%", b"%2e%2e", b"%20"]:
        s = status_of(request(sid_cookie(bad)))
        check(f"percent escape {bad!r}", s == 401, f"answered {s}")
    s = status_of(request(sid_cookie(encoded)))
    check("fully escaped live id accepted", s == 200, f"answered {s}")
    s = status_of(request(cookie(b"bad=%ZZ; " + COOKIE + b"=" + SID.encode())))
    check("undecodable neighbour ignored", s == 200, f"answered {s}")
    # A pair that does not decode to UTF-8 is passed over; an escape that is not one stays as
    # it is, so such a later pair still names a (refused) key.
    s = status_of(request(cookie(COOKIE + b"=" + SID.encode() + b"; " + COOKIE + b"=%C3%28")))
    check("later session pair that is not UTF-8 ignored", s == 200, f"answered {s}")
    s = status_of(request(cookie(COOKIE + b"=" + SID.encode() + b"; " + COOKIE + b"=%ZZ")))
    check("later session pair with a literal % wins", s == 401, f"answered {s}")


def non_ascii():
    sid = COOKIE + b"=" + SID.encode()
    for name, value in [
        ("latin-1 byte", sid + b"; x=\xff"),
        ("UTF-8 text", sid + b"; x=caf\xc3\xa9"),
        ("byte in the id", COOKIE + b"=" + SID.encode() + b"\xe9"),
        ("DEL", sid + b"; x=\x7f"),
    ]:
        s = status_of(request(cookie(value)))
        check(f"non-ASCII cookie header ignored: {name}", s in (400, 401), f"answered {s}")
    s = status_of(request(cookie(b"x=\xff\xfe") + sid_cookie()))
    check("clean second Cookie header still read", s == 200, f"answered {s}")


def idle_connections():
    baseline = process_facts.open_fds(PID)
    socks = []
    try:
        kept_alive = b"GET / HTTP/1.1\r\nHost: auth\r\n" + sid_cookie() + b"\r\n"
        for i in range(500):
            s = socket.create_connection(ADDR, timeout=TIMEOUT)
            if i % 2:
                s.sendall(b"GET / HTTP/1.1\r\nHost: auth\r\n")  # a request never finished
            else:
                # Idle after one answer, as a proxy's kept-alive connection (one that never sends a
                # byte is closed after 10 s, and may go before all 500 are counted on a slow run).
                s.sendall(kept_alive)
                read_response(s)
            socks.append(s)
        held = fds_reach(baseline + 450)
        start = time.monotonic()
        good_request_answered("500 idle connections are open")
        print(f"  live request with 500 idle connections open: {time.monotonic() - start:.3f} s")
        check("idle connections kept open", held >= baseline + 450, f"{baseline} -> {held}")
    finally:
        for s in socks:
            s.close()
    fds_settle(baseline, "closing 500 idle connections")


def disconnects():
    baseline = process_facts.open_fds(PID)
    full = request(sid_cookie())
    linger0 = (socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    for i in range(400):
        s = socket.create_connection(ADDR, timeout=TIMEOUT)
        kind = i % 4
        if kind == 0:
            s.sendall(full[: len(full) // 2])  # half a request, then FIN
        elif kind == 1:
            s.sendall(full)  # a whole request, gone before the answer
        elif kind == 2:
            s.setsockopt(*linger0)
            s.sendall(full)  # reset right after the request
        else:
            s.setsockopt(*linger0)
            s.sendall(full[:20])  # reset mid request line
        s.close()
    fds_settle(baseline, "400 early disconnects")
    # One byte at a time, in pieces: still one request.
    s = socket.create_connection(ADDR, timeout=TIMEOUT)
    for b in full:
        s.sendall(bytes([b]))
    r = read_response(s)
    s.close()
    check("request sent byte by byte", r is not None and r[0] == 200, repr(r and r[:2]))


def descriptors_exhausted():
    # With no descriptor left the service cannot accept; once connections close it resumes.
    baseline = process_facts.open_fds(PID)
    limits = resource.prlimit(PID, resource.RLIMIT_NOFILE)
    resource.prlimit(PID, resource.RLIMIT_NOFILE, (baseline + 20, limits[1]))
    socks = []
    try:
        for _ in range(60):
            socks.append(socket.create_connection(ADDR, timeout=TIMEOUT))
        # Every descriptor taken: the next accept fails, and says so in the log.
        held = fds_reach(baseline + 20)
        check("descriptors used up", held >= baseline + 20, f"{baseline} -> {held}")
        check("process alive without descriptors", alive())
    finally:
        for s in socks:
            s.close()
        socks.clear()
    start = time.monotonic()
    good_request_answered("descriptors ran out")
    print(f"  live request once descriptors were free again: {time.monotonic() - start:.3f} s")
    resource.prlimit(PID, resource.RLIMIT_NOFILE, limits)
    fds_settle(baseline, "descriptors ran out")


for name, fn in [
    ("malformed requests", malformed),
    ("oversized header sections", oversized_headers),
    ("transfer codings", transfer_codings),
    ("absolute-form targets", absolute_targets),
    ("endless chunk extensions and trailers", endless_lines),
    ("thousands of cookies", many_cookies),
    ("invalid percent escapes", percent_escapes),
    ("bytes outside ASCII in Cookie", non_ascii),
    ("many idle connections", idle_connections),
    ("clients leaving mid-request", disconnects),
    ("descriptors exhausted", descriptors_exhausted),
]:
    group(name, fn)

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
