#!/usr/bin/env python3
"""The split of accepted requests' time from the timeline the service writes with
VELLGARD_BENCH_TIMELINE=FILE (builds configured with VELLGARD_BENCHMARKS only).

  bench/timeline_split.py FILE [--skip S]

One line per request: the steady-clock nanoseconds of its steps (src/bench_timeline). Requests of
the first S seconds (default 2.5: the service's warm-up) are left out. Prints per part p50, p90,
p99 and max in microseconds, and the mean of each part over the requests whose whole time is in
its slowest 1 %, against the mean over all: the part that grows at the tail.
"""
import sys

STEPS = ["prior_returned", "poll_entered", "poll_returned", "read", "published", "sent", "reply_seen", "reply_read",
         "reply_arrived", "answered", "answer_sent", "written"]
# name, from, to, what it is
PARTS = [
    ("wait_http", "poll_returned", "read", "bytes seen ready -> request parsed on the serving thread"),
    ("wait_http_max", None, "read", "upper bound: since the bytes can first have come"),
    ("to_lookup", "read", "published", "request parsed -> lookup given to nats.c (cookie, socket lock)"),
    ("held", "published", "sent", "lookup in nats.c's buffer -> the write that carried it"),
    ("store", "sent", "reply_seen", "written -> the serving thread sees the NATS socket readable (epoll)"),
    ("wait_nats", "reply_seen", "reply_read", "seen readable -> the serving thread begins the read of it"),
    ("deliver", "reply_read", "reply_arrived", "nats.c's read -> its delivery thread hands the reply on"),
    ("handoff", "reply_arrived", "answered", "posted -> run on the serving thread, decided, answered"),
    ("write", "answered", "answer_sent", "answer given -> its send to the socket returned"),
    ("completion", "answer_sent", "written", "the write's completion waits for the serving thread (after the answer)"),
    ("total", "poll_returned", "answer_sent", "bytes seen ready -> answer sent"),
]


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def part(rec, name, start, end):
    if rec[end] == 0:
        return None
    if start is None:  # the earliest the bytes can have come
        blocked = rec["poll_returned"] - rec["poll_entered"] > 20_000
        base = rec["poll_entered"] if blocked else rec["prior_returned"]
        return (rec[end] - base) / 1000 if base else None
    if rec[start] == 0 or rec[end] < rec[start]:  # a step not noted, or noted out of turn
        return None
    return (rec[end] - rec[start]) / 1000


def main():
    args = sys.argv[1:]
    skip = 2.5
    if "--skip" in args:
        i = args.index("--skip")
        skip = float(args[i + 1])
        del args[i:i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    recs = []
    with open(args[0]) as f:
        for line in f:
            fields = line.split()
            if len(fields) != len(STEPS):
                continue
            recs.append(dict(zip(STEPS, map(int, fields))))
    if not recs:
        sys.exit("no requests in " + args[0])
    first = min(r["read"] for r in recs)
    recs = [r for r in recs if r["read"] - first >= skip * 1e9 and r["poll_returned"] and r["sent"]]
    if not recs:
        sys.exit("no requests after the warm-up")
    values = {name: [] for name, *_ in PARTS}
    per = []
    for r in recs:
        row = {name: part(r, name, a, b) for name, a, b, _ in PARTS}
        per.append(row)
        for name, v in row.items():
            if v is not None:
                values[name].append(v)
    per.sort(key=lambda row: row["total"] or 0)
    tail = per[int(0.99 * len(per)):]
    print(f"requests {len(recs)}; microseconds; tail = the slowest 1 % by total ({len(tail)} requests)")
    print(f"{'part':<14} {'p50':>8} {'p90':>8} {'p99':>8} {'max':>8} {'mean':>8} {'tail_mean':>9}  what")
    for name, _, _, what in PARTS:
        v = values[name]
        t = [row[name] for row in tail if row[name] is not None]
        mean = sum(v) / len(v) if v else 0
        tmean = sum(t) / len(t) if t else 0
        print(f"{name:<14} {percentile(v, .5):8.0f} {percentile(v, .9):8.0f} {percentile(v, .99):8.0f} "
              f"{max(v) if v else 0:8.0f} {mean:8.0f} {tmean:9.0f}  {what}")


main()
