#!/usr/bin/env python3
"""Revocation latency of the service: for each of N sessions, make it live and accepted, then
revoke it through NATS (a put with "valid": false, a delete, a purge, or an "atime" moved into
the past, in turn) and ask the service with it on a kept-alive connection until it answers 401.
Prints p50, p99 and max of the time from the write's acknowledgement to the first 401.

    bench/revocation.py [--count N] [--nats 127.0.0.1:4222] [--http 127.0.0.1:3000]

Speaks plain NATS (no client library in the benchmark's environment): CONNECT, SUB, HPUB.
"""
import argparse
import datetime
import http.client
import json
import socket
import sys
import time


class Nats:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.file = self.sock.makefile("rb")
        self.file.readline()  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"headers":true,"protocol":1}\r\nSUB _INBOX.revocation 1\r\n')

    def publish(self, subject, headers, payload):
        """Publishes and waits for the stream's acknowledgement; its arrival time."""
        head = b"NATS/1.0\r\n" + b"".join(b"%s: %s\r\n" % (k, v) for k, v in headers) + b"\r\n"
        self.sock.sendall(b"HPUB %s _INBOX.revocation %d %d\r\n" % (subject, len(head), len(head) + len(payload))
                          + head + payload + b"\r\n")
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("NATS connection closed")
            if line.startswith(b"PING"):
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"MSG") or line.startswith(b"HMSG"):
                now = time.perf_counter()
                size = int(line.split()[-1])
                body = self.file.read(size + 2)[:size]
                if b'"seq"' not in body or b"error" in body:
                    raise RuntimeError("not stored: %r" % body)
                return now


def iso(delta_seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")


def record(valid=True, atime_ago=0):
    return json.dumps({"username": "r", "valid": valid, "atime": iso(-atime_ago), "ctime": iso(-60)}).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--nats", default="127.0.0.1:4222")
    parser.add_argument("--http", default="127.0.0.1:3000")
    args = parser.parse_args()
    nats_host, nats_port = args.nats.split(":")
    http_host, http_port = args.http.split(":")
    nats = Nats(nats_host, int(nats_port))
    web = http.client.HTTPConnection(http_host, int(http_port), timeout=10)

    def status(key):
        web.request("GET", "/", headers={"Cookie": "taliro-pmx-session=" + key})
        response = web.getresponse()
        response.read()
        return response.status

    kinds = ["invalid", "delete", "purge", "idle"]
    latencies = {kind: [] for kind in kinds}
    for i in range(args.count):
        key = "revoke-%06d" % i
        subject = b"$KV.sessions." + key.encode()
        nats.publish(subject, [], record())
        for _ in range(1000):
            if status(key) == 200:
                break
        else:
            sys.exit("session %s never accepted" % key)
        status(key)  # a second time: now from the cache, where there is one
        kind = kinds[i % len(kinds)]
        if kind == "invalid":
            acked = nats.publish(subject, [], record(valid=False))
        elif kind == "delete":
            acked = nats.publish(subject, [(b"KV-Operation", b"DEL")], b"")
        elif kind == "purge":
            acked = nats.publish(subject, [(b"KV-Operation", b"PURGE"), (b"Nats-Rollup", b"sub")], b"")
        else:
            acked = nats.publish(subject, [], record(atime_ago=3600))
        for _ in range(100000):
            if status(key) == 401:
                latencies[kind].append((time.perf_counter() - acked) * 1000)
                break
        else:
            sys.exit("session %s still accepted" % key)

    def line(name, values):
        values = sorted(values)
        p = lambda q: values[min(len(values) - 1, int(q * len(values)))]
        return "%-8s %6d %8.3f %8.3f %8.3f" % (name, len(values), p(0.5), p(0.99), values[-1])

    print("%-8s %6s %8s %8s %8s" % ("write", "count", "p50_ms", "p99_ms", "max_ms"))
    for kind in kinds:
        print(line(kind, latencies[kind]))
    print(line("all", [v for kind in kinds for v in latencies[kind]]))


if __name__ == "__main__":
    main()
