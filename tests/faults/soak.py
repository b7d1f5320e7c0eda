"""Soak: soak.py PID VELLGARD_SESSION SECONDS.

Keep-alive clients send a mix of live, expired and refused sessions while a writer invalidates
and deletes live sessions (and creates new ones). Fails when a session is accepted by a request
sent after its invalidation or deletion was acknowledged, when a token names the wrong user, when
any record ends up corrupted or revived, or when the resident size grows more than fourfold.
"""
import base64
import datetime
import http.client
import json
import random
import re
import subprocess
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import process_facts  # noqa: E402

PID = int(sys.argv[1])
TOOL = sys.argv[2]
SECONDS = float(sys.argv[3])
COOKIE = "taliro-pmx-session"
CLIENTS = 8
MAX_REQUESTS = 5_000_000
ATIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message, flush=True)


def tool(*args, check=True):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError(f"vellgard-session {' '.join(args)}: {r.stderr.strip()}")
    return r



def iso(delta):
    t = datetime.datetime.now(datetime.timezone.utc) + delta
    return t.strftime("%Y-%m-%dT%H:%M:%S+00:00")


class Session:
    def __init__(self, sid, user, ctime):
        self.sid, self.user, self.ctime = sid, user, ctime
        self.change = None  # "invalidate" or "delete"
        self.acked = None  # monotonic time after the change was acknowledged


lock = threading.Lock()
sessions = []  # every tracked session, live or changed


def create(i):
    user = f"user-{i}"
    sid = tool("create", user).stdout.strip()
    record = json.loads(tool("show", sid).stdout)
    s = Session(sid, user, record["ctime"])
    with lock:
        sessions.append(s)
    return s


# --- setup
for i in range(100):
    create(i)
expired = {}
for i in range(20):
    expired[f"idle-{i}"] = json.dumps(
        {"atime": iso(datetime.timedelta(minutes=-31)), "ctime": iso(datetime.timedelta(hours=-1)),
         "username": f"idle-{i}", "valid": True})
    expired[f"absolute-{i}"] = json.dumps(
        {"atime": iso(datetime.timedelta(0)), "ctime": iso(datetime.timedelta(hours=-9)),
         "username": f"absolute-{i}", "valid": True})
for sid, value in expired.items():
    tool("put", sid, value)
expired_ids = list(expired)
refused_ids = [f"unknown-{i}" for i in range(20)] + [None, "", "a%20b", "a:b", "*", ".dot", "x" * 3000]

rss_start = process_facts.rss_kib(PID)
deadline = time.monotonic() + SECONDS
stop = threading.Event()
results = []  # (session, sent, status, user in token) of requests for tracked sessions
counts = {}


def token_user(value):
    payload = value.split(" ", 1)[1].split(".")[1]
    payload += "=" * (-len(payload) % 4)
    return json.loads(base64.urlsafe_b64decode(payload))["sub"]


def client(seed):
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", 3000, timeout=15)
    local, local_counts, n = [], {}, 0
    while not stop.is_set() and time.monotonic() < deadline and n < MAX_REQUESTS // CLIENTS:
        n += 1
        roll = rng.random()
        session = sid = None
        if roll < 0.6:
            with lock:
                session = rng.choice(sessions)
            sid, kind = session.sid, "tracked"
        elif roll < 0.8:
            sid, kind = rng.choice(expired_ids), "expired"
        else:
            sid, kind = rng.choice(refused_ids), "refused"
        headers = {} if sid is None else {"Cookie": f"{COOKIE}={sid}"}
        sent = time.monotonic()
        try:
            conn.request("GET", "/", headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            status = resp.status
        except (OSError, http.client.HTTPException) as e:
            fail(f"request for {sid!r}: {e!r}")
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", 3000, timeout=15)
            continue
        key = (kind, status)
        local_counts[key] = local_counts.get(key, 0) + 1
        if kind == "tracked":
            user = token_user(resp.getheader("Authorization", "")) if status == 200 else None
            local.append((session, sent, status, user))
        elif kind == "expired" and (status != 401 or body != b"Expired session"):
            fail(f"expired session {sid} answered {status} {body!r}")
        elif kind == "refused" and (status != 401 or body):
            fail(f"refused session {sid!r} answered {status} {body!r}")
    conn.close()
    with lock:
        results.extend(local)
        for key, count in local_counts.items():
            counts[key] = counts.get(key, 0) + count


def writer():
    rng = random.Random(7)
    i = 1000
    while time.monotonic() < deadline - 1 and not stop.is_set():
        time.sleep(0.3)
        with lock:
            live = [s for s in sessions if s.change is None]
        target = rng.choice(live)
        change = "invalidate" if i % 2 else "delete"
        # invalidate updates over the revision it read; a refresh landing in between makes it
        # fail, and it is tried again.
        for _ in range(20):
            r = tool(change, target.sid, check=False)
            if r.returncode == 0:
                break
        else:
            fail(f"{change} {target.sid} kept failing: {r.stderr.strip()}")
            continue
        acked = time.monotonic()
        with lock:
            target.change, target.acked = change, acked
        create(i)
        i += 1


threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
writer_thread = threading.Thread(target=writer)
started = time.monotonic()
for t in threads:
    t.start()
writer_thread.start()
time.sleep(min(10, SECONDS / 4))
rss_warm = process_facts.rss_kib(PID)
writer_thread.join()
for t in threads:
    t.join()
elapsed = time.monotonic() - started
rss_end = process_facts.rss_kib(PID)

# --- decisions
late = [(s, sent, status) for s, sent, status, _ in results if status == 200 and s.acked is not None and sent > s.acked]
for s, sent, _ in late[:10]:
    fail(f"session {s.sid} accepted {sent - s.acked:.3f} s after its {s.change} was acknowledged")
if late:
    fail(f"{len(late)} accepted requests after an acknowledged change")
wrong_user = [(s, user) for s, _, status, user in results if status == 200 and user != s.user]
for s, user in wrong_user[:10]:
    fail(f"session {s.sid} of {s.user} got a token for {user!r}")
odd = [(s, status) for s, _, status, _ in results if status not in (200, 401)]
if odd:
    fail(f"{len(odd)} tracked requests answered neither 200 nor 401, e.g. {odd[0][1]}")
never_changed = [s for s, _, status, _ in results if status != 200 and s.change is None]
if never_changed:
    # A live session is refused only when it was changed before the request was decided.
    fail(f"{len(never_changed)} refusals of sessions that were never changed, e.g. {never_changed[0].sid}")

# --- records
listed = set()
for line in tool("list").stdout.splitlines():
    listed.add(line.split("\t")[0])
for s in sessions:
    if s.change == "delete":
        if s.sid in listed or tool("show", s.sid, check=False).returncode == 0:
            fail(f"deleted session {s.sid} is back")
        continue
    if s.sid not in listed:
        fail(f"session {s.sid} is missing")
        continue
    text = tool("show", s.sid).stdout.strip()
    try:
        record = json.loads(text)
    except ValueError:
        fail(f"session {s.sid} is not JSON: {text!r}")
        continue
    if not isinstance(record, dict) or set(record) != {"atime", "ctime", "username", "valid"}:
        fail(f"session {s.sid} has other members: {text}")
        continue
    if record["username"] != s.user or record["ctime"] != s.ctime:
        fail(f"session {s.sid} changed its user or ctime: {text}")
    if record["valid"] is not (s.change is None):
        fail(f"session {s.sid} valid is {record['valid']} after {s.change}: {text}")
    if not isinstance(record["atime"], str) or not ATIME.match(record["atime"]):
        fail(f"session {s.sid} atime not in the +00:00 form: {text}")
for sid, value in expired.items():
    if tool("show", sid).stdout.strip() != value:
        fail(f"expired session {sid} was rewritten")
extra = listed - {s.sid for s in sessions if s.change != "delete"} - set(expired)
if extra:
    fail(f"keys nobody created: {sorted(extra)[:5]}")

total = sum(counts.values())
changed = sum(1 for s in sessions if s.change)
print(f"soak: {total} requests in {elapsed:.1f} s ({total / elapsed:.0f}/s), {changed} sessions changed")
for (kind, status), count in sorted(counts.items()):
    print(f"  {kind:8} {status}: {count}")
after_change = sum(1 for s, sent, _, _ in results if s.acked is not None and sent > s.acked)
print(f"  requests for sessions after their change: {after_change}")
print(f"resident size: start {rss_start} KiB, after warm-up {rss_warm} KiB, end {rss_end} KiB")
if rss_end > 4 * max(rss_warm, rss_start):
    fail(f"resident size grew from {rss_warm} KiB to {rss_end} KiB")
sys.exit(1 if failures else 0)
