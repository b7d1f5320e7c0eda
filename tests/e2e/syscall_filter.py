"""syscall_filter.py UNIT TRACE: the system calls in strace's output TRACE that the unit's
SystemCallFilter= lines would refuse, and under MemoryDenyWriteExecute=yes the mappings it would
refuse, one per line (none: the unit lets the service run)."""
import functools
import re
import subprocess
import sys


@functools.lru_cache(None)
def expand(name):
    if not name.startswith("@"):
        return frozenset([name])
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            names |= expand(item)
    return frozenset(names)


allowed = None
deny_write_execute = False
for line in open(sys.argv[1]):
    deny_write_execute |= line.strip() == "MemoryDenyWriteExecute=yes"
    if not line.startswith("SystemCallFilter="):
        continue
    value = line.split("=", 1)[1].strip()
    deny = value.startswith("~")
    names = set().union(*(expand(item) for item in value.lstrip("~").split()))
    # As systemd reads them: an allow list first, then deny lists taking names out of it.
    allowed = (allowed - names) if deny else (names if allowed is None else allowed | names)
if allowed is None:
    sys.exit("no SystemCallFilter= in " + sys.argv[1])
used = set()
for line in open(sys.argv[2]):
    match = re.match(r"^\d+\s+([a-z0-9_]+)\(", line)
    if not match:
        continue
    used.add(match.group(1))
    # What systemd refuses then: a mapping both writable and executable, and making memory
    # executable afterwards.
    if deny_write_execute and (
        (match.group(1) == "mmap" and "PROT_WRITE" in line and "PROT_EXEC" in line)
        or (match.group(1) in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in line)
    ):
        print(line.split(" ", 1)[1].strip())
# execve is strace starting the service, before systemd would apply the filter.
for name in sorted(used - allowed - {"execve"}):
    print(name)
