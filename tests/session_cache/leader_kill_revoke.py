"""The stream leader killed while sessions are revoked through another node, under a load of
checks of all of them: no session may be accepted by a request sent after its revocation was
acknowledged, but for one sent within DELIVERY of it (before the watch can have delivered it).
Prints one line of counts; exits 1 naming what does not hold.

usage: leader_kill_revoke.py PORT PID BEFORE AFTER LIVE
    stores BEFORE + AFTER + LIVE sessions through the node on PORT and asks for all of them from
    eight keep-alive clients; revokes BEFORE of them (alternately `valid: false` and a delete
    marker), kills process PID (SIGKILL: the stream leader), revokes AFTER more while the cluster
    elects a new leader (each write retried until it is acknowledged), and asks on until each
    revoked session has been asked for three times since its acknowledgement, and for two seconds
    at least (30 s at most).
"""
import json
import os
import signal
import socket
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
from cluster_client import Asker, Nats, new_id, record  # noqa: E402

CLIENTS = 8
SPACING = 0.2  # seconds between revocations
GIVE_UP = 40.0  # seconds: a revocation not acknowledged by then fails the case
# A request sent this soon after a revocation's acknowledgement may come before the watch delivers
# the revocation and be answered from the cache (about a millisecond; more on a slow build): such
# answers are counted apart, and any later one fails the case.
DELIVERY = 0.1


def cache_hits():
    """The service's count of answers from the cache (its metrics listener on port 9464)."""
    with urllib.request.urlopen("http://127.0.0.1:9464/metrics", timeout=10) as page:
        for line in page.read().decode().splitlines():
            if line.startswith("vellgard_session_cache_hits_total "):
                return int(float(line.split()[1]))
    return 0


def revoke(nats, sid, delete, deadline):
    """Writes the revocation through nats until acknowledged; the monotonic time of the ack."""
    while time.monotonic() < deadline:
        nats.inbox += 1
        reply = f"_INBOX.vgtest.{nats.inbox}"
        if delete:
            header = b"NATS/1.0\r\nKV-Operation: DEL\r\n\r\n"
            nats.sock.sendall(f"HPUB $KV.sessions.{sid} {reply} {len(header)} {len(header)}\r\n".encode() +
                              header + b"\r\n")
        else:
            body = record(False).encode()
            nats.sock.sendall(f"PUB $KV.sessions.{sid} {reply} {len(body)}\r\n".encode() + body + b"\r\n")
        try:
            while True:
                msg = nats._next()
                if msg[0] == "MSG" and msg[2] == reply:
                    break
        except socket.timeout:
            continue  # no leader yet: write again (a late answer to this one is skipped)
        if not msg[3]:
            ack = json.loads(msg[4])
            if "error" not in ack:
                return time.monotonic()
        time.sleep(0.05)  # no responders, or refused while the stream has no leader
    sys.exit(f"revocation of a session not acknowledged within {GIVE_UP:.0f} s")


def main():
    port, pid, before, after, live = (int(a) for a in sys.argv[1:6])
    nats = Nats(port)
    revoked = [new_id() for _ in range(before + after)]
    kept = [new_id() for _ in range(live)]
    sessions = revoked + kept
    for sid in sessions:
        nats.put(sid, record(True))
    asker = Asker()
    for sid in sessions:  # each accepted once (and so cached) before the load starts
        deadline = time.monotonic() + 10
        while asker.ask(sid) != 200:
            if time.monotonic() > deadline:
                sys.exit("a stored session not accepted within 10 s")
            time.sleep(0.05)

    stop = threading.Event()
    answers = [[] for _ in range(CLIENTS)]  # per client: (sent, session, status)
    slowest = [0.0] * CLIENTS

    def load(n):
        client = Asker()
        i = n
        while not stop.is_set():
            sid = sessions[i % len(sessions)]
            i += 1
            sent = time.monotonic()
            answers[n].append((sent, sid, client.ask(sid)))
        slowest[n] = client.slowest

    threads = [threading.Thread(target=load, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    acked = {}
    nats.sock.settimeout(1.0)
    try:
        time.sleep(0.5)
        for k in range(before):
            acked[revoked[k]] = revoke(nats, revoked[k], k % 2 == 1, time.monotonic() + GIVE_UP)
            time.sleep(SPACING)
        hits = [cache_hits()]
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        for k in range(before, before + after):
            acked[revoked[k]] = revoke(nats, revoked[k], k % 2 == 1, killed + GIVE_UP)
            time.sleep(SPACING)
        hits.append(cache_hits())
        # Ask on until each revoked session has been asked for a few times since its
        # acknowledgement (requests held by the store while the cluster had no leader are late).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            since = {sid: 0 for sid in revoked}
            for client in answers:
                for sent, sid, _ in list(client):
                    if sid in acked and sent >= acked[sid]:
                        since[sid] += 1
            if min(since.values()) >= 3 and time.monotonic() > acked[revoked[-1]] + 2:
                break
            time.sleep(0.2)
    finally:
        stop.set()
        for t in threads:
            t.join()
    hits.append(cache_hits())

    counts = {}
    problems = []
    asked_after = {sid: 0 for sid in revoked}
    for sent, sid, status in (a for client in answers for a in client):
        if status not in (200, 401):
            problems.append(f"a request answered {status} (0: no answer)")
        if sid in acked and sent >= acked[sid]:
            phase = "revoked"
            asked_after[sid] += 1
            if status == 200 and sent - acked[sid] < DELIVERY:
                phase = "in-delivery"
            elif status == 200:
                problems.append(f"session {revoked.index(sid)} accepted {sent - acked[sid]:.3f} s after its"
                                f" revocation was acknowledged ({acked[sid] - killed:+.3f} s of the kill)")
        elif sid in acked:
            phase = "before-revocation"
        else:
            phase = "live"
        counts[f"{phase}:{status}"] = counts.get(f"{phase}:{status}", 0) + 1
    problems += [f"session {revoked.index(s)} not asked for after its revocation" for s, n in asked_after.items() if not n]
    if not counts.get("live:200"):
        problems.append("the live sessions never accepted")
    late = [acked[s] - killed for s in revoked[before:]]
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())) +
          f"; {before} revoked before the kill, {after} after it, acknowledged {min(late):+.2f} s to"
          f" {max(late):+.2f} s of it; cache hits {hits[0]} before the kill, {hits[1] - hits[0]} from it to the"
          f" last acknowledgement, {hits[2] - hits[1]} after; slowest answer {max(slowest):.3f} s")
    for p in dict.fromkeys(problems):
        print(f"  {p}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
