"""What /proc tells about the service under test, for the Python harnesses."""
import os


def rss_kib(pid):
    """Resident memory in KiB (0 once the process is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))
