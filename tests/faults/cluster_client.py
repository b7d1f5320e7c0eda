"""Writers and askers for the cluster cases: a bare NATS client (the protocol over a socket,
enough to publish into the bucket and wait for the acknowledgement) and HTTP clients of the
service. Every run is bounded in count and time; each prints one line of counts.

invalidate-then-ask PORT ROUNDS LIVE_ID
    per round a fresh session is stored and then invalidated through the node on PORT; as soon as
    the invalidation is acknowledged the service is asked for it, and for the live LIVE_ID.
follower-pause PORT PID PAUSE AFTER TOOL
    stores 20 sessions through PORT, stops process PID (SIGSTOP), invalidates one session every
    0.4 s with `TOOL --server PORT invalidate` while asking the service for all of them, resumes
    PID after PAUSE seconds and keeps asking for AFTER seconds more, and on until a live session
    is accepted again (at most 30 s). The sessions are asked for while they are invalidated, so
    only an invalidation that sticks (the tool's) keeps them refused.
hammer SECONDS ID GO RETURNED ATTEMPTS
    four keep-alive clients ask for ID until the file RETURNED has existed for a second (at most
    SECONDS); each answer counts "before", "racing" or "after" by whether GO, then RETURNED,
    existed when its request was sent. Once the invalidation's ATTEMPTS-th write is seen on the
    key's subject, they hold (and print "held=1") until RETURNED exists: the racing refreshes are
    never so many that the writer runs out of revision checks.

The first two also count the lookups the service sends, seen by subscriptions to both read APIs.
"""
import base64
import datetime
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HTTP = ("127.0.0.1", 3000)
COOKIE = "taliro-pmx-session"
DIRECT = "$JS.API.DIRECT.GET.KV_sessions.>"
LEADER = "$JS.API.STREAM.MSG.GET.KV_sessions"


class Nats:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.seen = {}  # subscription id -> messages
        self.next_sid = 1
        self.inbox = 0
        self._line()  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"headers":true,"no_responders":true}\r\nPING\r\n')
        while self._next() != ("PONG",):
            pass
        self.replies = self.sub("_INBOX.vgtest.*")

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("NATS connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode()

    def _bytes(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("NATS connection closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def _next(self):
        """The next protocol message: ("MSG", sid, subject, headers, payload) or (OP,)."""
        while True:
            line = self._line()
            op = line.split(" ", 1)[0]
            if op == "PING":
                self.sock.sendall(b"PONG\r\n")
            elif op in ("INFO", "+OK"):
                continue
            elif op == "-ERR":
                raise OSError(line)
            elif op in ("MSG", "HMSG"):
                parts = line.split(" ")
                size = int(parts[-1])
                header_size = int(parts[-2]) if op == "HMSG" else 0
                data = self._bytes(size)
                sid = int(parts[2])
                self.seen[sid] = self.seen.get(sid, 0) + 1
                return ("MSG", sid, parts[1], data[:header_size].decode(), data[header_size:])
            else:
                return (op,)

    def sub(self, subject):
        sid = self.next_sid
        self.next_sid += 1
        self.sock.sendall(f"SUB {subject} {sid}\r\nPING\r\n".encode())
        while self._next() != ("PONG",):
            pass
        return sid

    def count(self, sid):
        return self.seen.get(sid, 0)

    def put(self, key, value):
        """Stores value under key in the bucket; the revision once acknowledged."""
        self.inbox += 1
        reply = f"_INBOX.vgtest.{self.inbox}"
        body = value.encode()
        self.sock.sendall(f"PUB $KV.sessions.{key} {reply} {len(body)}\r\n".encode() + body + b"\r\n")
        while True:
            msg = self._next()
            if msg[0] == "MSG" and msg[2] == reply:
                break
        if msg[3]:
            raise OSError(f"status answer to a put: {msg[3].splitlines()[0]}")
        ack = json.loads(msg[4])
        if "error" in ack:
            raise OSError(f"put refused: {ack['error']}")
        return ack["seq"]

    def settle(self):
        """Reads what has arrived so far (the spy subscriptions' copies)."""
        self.sock.sendall(b"PING\r\n")
        while self._next() != ("PONG",):
            pass


def new_id():
    return base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")


def record(valid, user="cluster"):
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    return json.dumps({"atime": now, "ctime": now, "username": user, "valid": valid})


class Asker:
    def __init__(self):
        self.conn = http.client.HTTPConnection(*HTTP, timeout=15)
        self.slowest = 0.0  # seconds, of any answer

    def ask(self, sid):
        start = time.monotonic()
        try:
            self.conn.request("GET", "/", headers={"Cookie": f"{COOKIE}={sid}"})
            resp = self.conn.getresponse()
            resp.read()
            self.slowest = max(self.slowest, time.monotonic() - start)
            return resp.status
        except OSError:
            self.conn.close()
            self.conn = http.client.HTTPConnection(*HTTP, timeout=15)
            return 0


def lookups_seen(nats, direct, leader):
    nats.settle()
    return f"lookups seen: direct {nats.count(direct)}, leader {nats.count(leader)}"


def invalidate_then_ask(port, rounds, live_id):
    nats = Nats(port)
    direct, leader = nats.sub(DIRECT), nats.sub(LEADER)
    asker = Asker()
    counts = {}
    for _ in range(rounds):
        sid = new_id()
        nats.put(sid, record(True))
        nats.put(sid, record(False))
        key = f"invalidated:{asker.ask(sid)}"
        counts[key] = counts.get(key, 0) + 1
        key = f"live:{asker.ask(live_id)}"
        counts[key] = counts.get(key, 0) + 1
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())) + "; " + lookups_seen(nats, direct, leader))


def follower_pause(port, pid, pause, after, tool):
    nats = Nats(port)
    direct, leader = nats.sub(DIRECT), nats.sub(LEADER)
    sessions = [new_id() for _ in range(20)]
    for sid in sessions:
        nats.put(sid, record(True))
    invalidated = set()
    counts = {}
    asker = Asker()
    resumed = [None]  # when PID was resumed
    last_refused = [None]  # seconds after that of the last refusal of a live session

    def ask_all(phase, until, stop_when_live=False):
        i = 0
        while time.monotonic() < until:
            if stop_when_live and counts.get(f"{phase}:live:200"):
                return
            sid = sessions[i % len(sessions)]
            i += 1
            status = asker.ask(sid)
            key = f"{phase}:{'invalidated' if sid in invalidated else 'live'}:{status}"
            counts[key] = counts.get(key, 0) + 1
            if resumed[0] is not None and sid not in invalidated and status != 200:
                last_refused[0] = time.monotonic() - resumed[0]
            if i % 100 == 0:
                nats.settle()  # take in the spied copies, so the server never waits on this client

    os.kill(pid, signal.SIGSTOP)
    start = time.monotonic()
    for k in range(10):  # half of them, one every 0.4 s
        done = subprocess.run([tool, "--server", f"nats://127.0.0.1:{port}", "invalidate", sessions[k]],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            sys.exit(f"invalidate: {done.stderr.strip()}")
        invalidated.add(sessions[k])
        status = asker.ask(sessions[k])
        key = f"paused:right-after-ack:{status}"
        counts[key] = counts.get(key, 0) + 1
        ask_all("paused", time.monotonic() + 0.4)
    ask_all("paused", start + pause)
    os.kill(pid, signal.SIGCONT)
    resumed[0] = time.monotonic()
    ask_all("resumed", resumed[0] + after)
    ask_all("later", time.monotonic() + 30, stop_when_live=True)
    ask_all("later", time.monotonic() + 1)
    refused = "none" if last_refused[0] is None else f"{last_refused[0]:.1f} s"
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())) + "; " + lookups_seen(nats, direct, leader) +
          f"; live refused after the resume until {refused}; slowest answer {asker.slowest:.3f} s")


def revokes(payload):
    """Whether a write to a session's key revokes it: "valid" false, or a deletion (no value)."""
    if not payload:
        return True
    try:
        return json.loads(payload).get("valid") is False
    except ValueError:
        return False


def hammer(seconds, sid, go, returned, attempts):
    deadline = time.monotonic() + seconds
    counts = {}
    lock = threading.Lock()
    marked = []
    spy = Nats(4222)
    spy.sub(f"$KV.sessions.{sid}")
    spy.sock.settimeout(None)  # quiet until the writes come; the thread ends with the process
    hold = threading.Event()
    held = []

    def watch():
        seen = 0
        try:
            while seen < attempts:
                msg = spy._next()
                if msg[0] == "MSG" and revokes(msg[4]):
                    seen += 1
        except OSError:
            pass  # the spy lost: hold, as that is safe for the writer
        hold.set()

    def run():
        asker = Asker()
        local = {}
        n = 0
        while time.monotonic() < deadline and n < 100_000:
            if os.path.exists(returned):
                phase = "after"
                with lock:
                    if not marked:
                        marked.append(time.monotonic())
                if time.monotonic() > marked[0] + 1:
                    break
            elif hold.is_set():
                held.append(1)
                while not os.path.exists(returned) and time.monotonic() < deadline:
                    time.sleep(0.005)
                continue
            else:
                phase = "racing" if os.path.exists(go) else "before"
            status = asker.ask(sid)
            local[f"{phase}:{status}"] = local.get(f"{phase}:{status}", 0) + 1
            n += 1
        with lock:
            for k, v in local.items():
                counts[k] = counts.get(k, 0) + v

    threading.Thread(target=watch, daemon=True).start()
    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())) + (" held=1" if held else ""))


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "invalidate-then-ask":
        invalidate_then_ask(int(args[0]), int(args[1]), args[2])
    elif mode == "follower-pause":
        follower_pause(int(args[0]), int(args[1]), float(args[2]), float(args[3]), args[4])
    elif mode == "hammer":
        hammer(float(args[0]), args[1], args[2], args[3], int(args[4]))
    else:
        sys.exit(f"unknown mode {mode}")
