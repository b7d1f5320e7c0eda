"""Reads the answers of a paced load (load.py paced) across a quick NATS restart and a long
outage, and checks them against the instants of the case (EVENTS: "NAME SECONDS" lines):

  blip_kill, blip_up, blip_back
                          the quick restart: killed, listening again, the service's reconnection
                          logged
  stop, start, back       the outage: killed, listening again, and the reconnection logged

Every request is for a live session. Prints the figures; exits 1 naming what does not hold.
usage: outage_check.py EVENTS RECORDS GRACE (the service's, in seconds)
"""
import sys


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    events = {}
    with open(sys.argv[1]) as f:
        for line in f:
            name, at = line.split()
            events[name] = float(at)
    with open(sys.argv[2]) as f:
        records = [(float(a), float(b), int(c)) for a, b, c in (line.split() for line in f if line.strip())]
    grace = float(sys.argv[3])
    problems = []

    def between(first, last):
        return [r for r in records if first <= r[0] < last]

    # The quick restart. What is sent within the grace waits for the reconnection, whatever the
    # restart takes; after a restart under half a second nothing at all is refused. (A slower
    # one, on a loaded machine, lets nats.c's first reconnection attempt miss: what is sent after
    # the grace is then refused, at once.)
    kill, restart = events["blip_kill"], events["blip_up"] - events["blip_kill"]
    quick = between(kill, events["stop"])
    within = [r for r in quick if r[0] < kill + grace]
    later = [r for r in quick if r[0] >= kill + grace]
    if not within:
        problems.append("no request during the quick restart")
    refused = [r for r in within if r[2] != 200]
    if refused:
        problems.append(f"{len(refused)} of {len(within)} requests within the grace refused, e.g. {refused[0]}")
    refused = [r for r in later if r[2] != 200]
    if refused and restart < 0.5:
        problems.append(f"{len(refused)} requests refused after a restart of {restart:.3f} s, e.g. {refused[0]}")
    slow = [r for r in refused if r[1] - r[0] >= 1.0]
    if slow:
        problems.append(f"{len(slow)} slow refusals after a restart of {restart:.3f} s, e.g. {slow[0]}")
    lost = [r for r in records if r[0] < kill <= r[1] and r[2] != 200]
    if lost:
        problems.append(f"{len(lost)} requests in flight at the kill refused, e.g. {lost[0]}")
    print(f"  quick restart (listening again after {restart:.2f} s, reconnected after"
          f" {events['blip_back'] - kill:.2f} s): {len(quick) - len(refused)} of {len(quick)} sent"
          f" from the kill on accepted, {len(refused)} refused at once;"
          f" {sum(r[0] < kill <= r[1] for r in records)} in flight at the kill, all accepted")

    # The outage: a request of its first moment waits for the server until the grace ends, every
    # later one is refused at once.
    # (A margin for nats.c's noticing the loss on a loaded machine.)
    early = between(events["stop"], events["stop"] + grace + 0.5)
    late = between(events["stop"] + grace + 0.5, events["start"])
    if not late:
        problems.append("no request during the outage")
    else:
        waits = [r[1] - r[0] for r in late]
        statuses = sorted({r[2] for r in late})
        if statuses != [401]:
            problems.append(f"statuses during the outage: {statuses}")
        p50, p99, slowest = percentile(waits, 0.5), percentile(waits, 0.99), max(waits)
        print(f"  outage: {len(late)} requests after the first {grace + 0.5:.1f} s refused in"
              f" p50 {p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, max {slowest * 1000:.1f} ms")
        # A correctness bound far under the 5-second request time-out, not a speed figure.
        if slowest >= 1.0:
            problems.append(f"a refusal during the outage took {slowest:.3f} s")
    if early:
        slowest = max(r[1] - r[0] for r in early)
        print(f"  outage: {len(early)} requests in its first {grace + 0.5:.1f} s answered"
              f" {sorted({r[2] for r in early})}, slowest {slowest:.2f} s")
        # Bounded by the grace, far under the 5-second time-out.
        if slowest >= grace + 1.5:
            problems.append(f"a request of the outage's first moment waited {slowest:.3f} s")
    waits = [r[1] - r[0] for r in between(events["stop"], events["start"])]
    if waits:
        print(f"  outage: every request sent while the server was away waited p99"
              f" {percentile(waits, 0.99) * 1000:.0f} ms, max {max(waits) * 1000:.0f} ms")

    # The return: accepted again from the reconnection on.
    after = between(events["back"], float("inf"))
    refused = [r for r in after if r[2] != 200]
    if not after:
        problems.append("no request after the reconnection")
    if refused:
        problems.append(f"{len(refused)} of {len(after)} requests refused after the reconnection, e.g. {refused[0]}")
    first = next((r for r in records if r[0] >= events["start"] and r[2] == 200), None)
    if first:
        print(f"  accepted again {first[0] - events['start']:.2f} s after the server listened again"
              f" (reconnection logged after {events['back'] - events['start']:.2f} s)")
    unanswered = [r for r in records if r[2] == 0]
    if unanswered:
        problems.append(f"{len(unanswered)} requests without an answer")
    print(f"  {len(records)} requests: {sum(r[2] == 200 for r in records)} accepted,"
          f" {sum(r[2] == 401 for r in records)} refused")
    for problem in problems:
        print(f"FAIL: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
