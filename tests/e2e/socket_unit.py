#!/usr/bin/python3
"""Does what systemd does for vellgard.socket, then runs the service on it: reads ListenStream=,
SocketMode= and SocketGroup= from the unit file, makes the Unix socket at the unit's path with
PREFIX in place of its folder, gives it that mode and group, and execs COMMAND with the socket
as descriptor 3 (LISTEN_FDS=1, LISTEN_PID its own pid, which exec keeps).

usage: socket_unit.py UNIT_FILE FOLDER COMMAND...   (prints nothing; the socket's path is
FOLDER/<the unit's file name>)
"""
import grp
import os
import socket
import sys

unit, folder, command = sys.argv[1], sys.argv[2], sys.argv[3:]
settings = {}
for line in open(unit, encoding="utf-8"):
    line = line.strip()
    if line and not line.startswith("#") and "=" in line:
        name, _, value = line.partition("=")
        settings.setdefault(name, []).append(value)
streams = settings.get("ListenStream", [])
if len(streams) != 1 or not streams[0].startswith("/"):
    sys.exit("the unit does not listen on exactly one Unix socket: %s" % streams)
path = os.path.join(folder, os.path.basename(streams[0]))
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.bind(path)
os.chmod(path, int(settings["SocketMode"][-1], 8))
os.chown(path, -1, grp.getgrnam(settings["SocketGroup"][-1]).gr_gid)
sock.listen(int(settings.get("Backlog", ["128"])[-1]))
os.dup2(sock.fileno(), 3)  # inheritable, unlike the socket itself
os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
os.execvp(command[0], command)
