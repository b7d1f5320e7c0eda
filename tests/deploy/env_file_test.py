#!/usr/bin/python3
"""env_file_test.py TEMPLATE: the environment file as systemd's EnvironmentFile= reads it (systemd's
own parser, load_env_file of libsystemd-shared, which the service manager calls) and as a shell's
'.' reads it, for the template deploy/nats.env and for passwords quoted as it says."""
import ctypes
import os
import subprocess
import sys
import tempfile

TEMPLATE = sys.argv[1]
SHARED = "/usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-252.so"
work = tempfile.mkdtemp(prefix="vellgard-env.")


def systemd_reads(path):
    lib = ctypes.CDLL(SHARED)
    lib.load_env_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_char_p))]
    out = ctypes.POINTER(ctypes.c_char_p)()
    rc = lib.load_env_file(None, path.encode(), ctypes.byref(out))
    assert rc >= 0, f"load_env_file {path}: {rc}"
    pairs, i = {}, 0
    if not out:  # no assignment at all
        return pairs
    while out[i] is not None:
        key, _, value = out[i].decode().partition("=")
        pairs[key] = value
        i += 1
    return pairs


def shell_reads(path):
    # HOME is set so that an unquoted $HOME would visibly expand.
    text = subprocess.run(["env", "-i", "HOME=/home/op", "sh", "-c", 'set -a; . "$1" 2>/dev/null; env -0', "sh", path],
                          capture_output=True, check=False).stdout.decode()
    pairs = dict(entry.partition("=")[::2] for entry in text.split("\0") if entry)
    return {k: v for k, v in pairs.items() if k.startswith("NATS_")}


def write(name, text):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def quoted(value):
    """The rule of the template: single quotes, or double quotes with \\ before " \\ $ `."""
    if "'" not in value:
        return "'" + value + "'"
    return '"' + "".join("\\" + c if c in '"\\$`' else c for c in value) + '"'


failures = []
def check(what, ok, detail=""):
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok else f": {detail}"))
    if not ok:
        failures.append(what)


# 1. As shipped, every line is a comment: neither reader sets anything.
check("the template as shipped sets nothing", systemd_reads(TEMPLATE) == {} and shell_reads(TEMPLATE) == {},
      f"{systemd_reads(TEMPLATE)} {shell_reads(TEMPLATE)}")

# 2. Its variable lines uncommented, and its two quoting examples: both readers agree.
lines = open(TEMPLATE).read().splitlines()
active = [line[1:] for line in lines if line.startswith("#NATS_")]
examples = [line.lstrip("# ") for line in lines if line.lstrip("# ").startswith("NATS_PASSWORD=") and line.startswith("#  ")]
check("the template names every variable", sorted({l.split("=")[0] for l in active}) ==
      sorted(["NATS_URL", "NATS_CA", "NATS_USER", "NATS_PASSWORD", "NATS_NKEY", "NATS_CREDS", "NATS_CERT", "NATS_KEY"]),
      active)
path = write("uncommented.env", "\n".join(active) + "\n")
check("uncommented, systemd and the shell read the same values", systemd_reads(path) == shell_reads(path),
      f"{systemd_reads(path)} != {shell_reads(path)}")
expected = ['pass word $with #signs "and" \\ backslash', 'it\'s a "quoted" $value']
check("the template names two quoting examples", len(examples) == 2, examples)
for example, value in zip(examples, expected):
    path = write("example.env", example + "\n")
    check(f"example {example}: both read {value!r}",
          systemd_reads(path) == shell_reads(path) == {"NATS_PASSWORD": value},
          f"systemd {systemd_reads(path)}, shell {shell_reads(path)}")

# 3. Passwords with what tends to break: quoted by the rule, both readers give them back exactly.
passwords = ["plain", "two words", "dollar $HOME and ${HOME}", "hash # after space", "#leading", 'double " quote',
             "single ' quote", "back \\ slash", "back`tick`", "  padded  ", "semi;colon", "all $ # ' \" \\ ` of them"]
for value in passwords:
    path = write("password.env", "NATS_PASSWORD=" + quoted(value) + "\n")
    check(f"{value!r} quoted by the rule", systemd_reads(path) == shell_reads(path) == {"NATS_PASSWORD": value},
          f"file {open(path).read()!r}: systemd {systemd_reads(path)}, shell {shell_reads(path)}")

# 4. Unquoted, the two readers part ways: the reason for the rule.
for value, shell_value in [("a b", None), ("a$HOME", "a/home/op"), ("a #b", "a")]:
    path = write("unquoted.env", "NATS_PASSWORD=" + value + "\n")
    check(f"unquoted {value!r}: systemd keeps it, the shell does not",
          systemd_reads(path) == {"NATS_PASSWORD": value} and shell_reads(path).get("NATS_PASSWORD") == shell_value,
          f"systemd {systemd_reads(path)}, shell {shell_reads(path)}")

# 5. A unit using the file, as systemd-analyze verify loads it.
env_path = write("nats.env", "\n".join(active) + "\n")
unit = write("vellgard-env-test.service",
             f"[Unit]\nDescription=environment file test\n[Service]\nType=oneshot\nEnvironmentFile={env_path}\n"
             "ExecStart=/usr/bin/env\n")
verify = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True)
check("systemd-analyze verify accepts a unit using it", verify.returncode == 0 and verify.stderr.strip() == "",
      verify.stderr)

subprocess.run(["rm", "-rf", work])
sys.exit(1 if failures else 0)
