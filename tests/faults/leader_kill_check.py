"""Reads the answers of a paced load (load.py paced) across the kill of the stream leader, and
checks that no request waited out the store's time-out: once nothing has answered for the
silence window, lookups are refused at once and one probe at a time tests the store.

Prints the figures; exits 1 naming what does not hold.
usage: leader_kill_check.py RECORDS KILLED_AT BOUND (seconds: the longest wait allowed)
"""
import sys


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    with open(sys.argv[1]) as f:
        records = [(float(a), float(b), int(c)) for a, b, c in (line.split() for line in f if line.strip())]
    killed, bound = float(sys.argv[2]), float(sys.argv[3])
    problems = []
    if not records:
        problems.append("no requests")
    before = [r for r in records if r[1] < killed]
    after = [r for r in records if r[1] >= killed]
    refused = [r for r in records if r[2] == 401]
    other = [r for r in records if r[2] not in (200, 401)]
    if other:
        problems.append(f"{len(other)} requests answered otherwise (0: no answer), e.g. {other[0]}")
    if [r for r in before if r[2] != 200]:
        problems.append("refusals before the kill")
    waits = [r[1] - r[0] for r in refused]
    if waits:
        print(f"  {len(refused)} requests refused, all sent between {min(r[0] for r in refused) - killed:+.2f} s and"
              f" {max(r[0] for r in refused) - killed:+.2f} s of the kill; their waits p50"
              f" {percentile(waits, 0.5) * 1000:.0f} ms, p99 {percentile(waits, 0.99) * 1000:.0f} ms,"
              f" max {max(waits) * 1000:.0f} ms")
        # A correctness bound far under the 5-second time-out, not a speed figure.
        if max(waits) > bound:
            problems.append(f"a refusal took {max(waits):.3f} s")
    slowest = max((r[1] - r[0] for r in after), default=0.0)
    print(f"  every request answered after the kill waited at most {slowest * 1000:.0f} ms")
    if slowest > bound:
        problems.append(f"a request after the kill waited {slowest:.3f} s")
    first = next((r for r in sorted(after, key=lambda r: r[1]) if r[2] == 200 and r[0] > killed), None)
    if first is None:
        problems.append("no session accepted after the kill")
    else:
        print(f"  accepted again {first[1] - killed:.2f} s after the kill")
    print(f"  {len(records)} requests: {sum(r[2] == 200 for r in records)} accepted, {len(refused)} refused")
    for problem in problems:
        print(f"FAIL: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
