#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: where the real binary listens (VELLGARD_LISTEN,
# sockets passed by a service manager) and what it tells the service manager, inside
# `unshare -n` as root.
. "$(dirname "$0")/../blackbox/case.sh"
KEY='listen key'
LISTENING="[INFO] [vellgard] - Listening for Forward auth request on"

listening_addresses() { # PID: the TCP addresses it listens on, sorted
    ss -ltnpH | awk -v pid="pid=$1," 'index($0, pid) { print $4 }' | sort | tr '\n' ' '
}

prepare() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
}

# start_with VALUE: the service with VELLGARD_LISTEN=VALUE, waiting for its last listening line
start_with() {
    fresh_output
    VELLGARD_LISTEN=$1 "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
}

# status_of URL [curl args...]: the status of one request
status_of() { curl -s -m 10 -o /dev/null -w '%{http_code}' "$@"; }

# Bad values end start-up with the usual report and status 1, after the output that comes before.
case_bad_values() {
    prepare
    : >"$W/plain-file"
    local value want last rc
    while IFS='|' read -r value last want; do
        value=${value//@W@/$W}
        want=${want//@W@/$W}
        last=${last//@W@/$W}
        VELLGARD_LISTEN=$value "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"
        rc=$?
        [ $rc = 1 ] || fail "$value: exit $rc"
        [ "$(cat "$W/svc.err")" = "$(printf "$want")" ] || fail "$value: stderr $(cat "$W/svc.err")"
        untimed "$W/svc.out" | tail -n 1 | grep -qxF -- "$last" || fail "$value: last line $(tail -n 1 "$W/svc.out")"
    done <<'EOF2'
3000|}|Error: invalid VELLGARD_LISTEN entry "3000": expected host:port, [IPv6]:port or unix:/path
127.0.0.1:0|}|Error: invalid VELLGARD_LISTEN entry "127.0.0.1:0": the port must be from 1 to 65535
127.0.0.1:3000,[::1]:65536|}|Error: invalid VELLGARD_LISTEN entry "[::1]:65536": the port must be from 1 to 65535
::1:3000|}|Error: invalid VELLGARD_LISTEN entry "::1:3000": an IPv6 address goes in brackets
[10.0.0.1]:3000|}|Error: invalid VELLGARD_LISTEN entry "[10.0.0.1]:3000": not an IPv6 address in the brackets
bad_host:3000|}|Error: invalid VELLGARD_LISTEN entry "bad_host:3000": the host must be an IPv4 address or a name
unix:auth.sock|}|Error: invalid VELLGARD_LISTEN entry "unix:auth.sock": the socket's path must be absolute
127.0.0.1:3000,|}|Error: invalid VELLGARD_LISTEN: an empty entry
127.0.0.1:4222|[INFO] [vellgard] - Acquiring session bucket|Error: cannot listen on 127.0.0.1:4222\n\nCaused by:\n    Address already in use (os error 98)
127.0.0.1:3000,127.0.0.1:3000|[INFO] [vellgard] - Listening for Forward auth request on 127.0.0.1:3000|Error: cannot listen on 127.0.0.1:3000\n\nCaused by:\n    Address already in use (os error 98)
[::1]:3000,unix:@W@/no-dir/auth.sock|[INFO] [vellgard] - Listening for Forward auth request on [::1]:3000|Error: cannot listen on unix:@W@/no-dir/auth.sock\n\nCaused by:\n    No such file or directory (os error 2)
unix:@W@/plain-file|[INFO] [vellgard] - Acquiring session bucket|Error: cannot listen on unix:@W@/plain-file\n\nCaused by:\n    File exists (os error 17)
EOF2
    [ -f "$W/plain-file" ] || fail "a file that is not a socket was removed"

    # A socket file made before a later address fails goes again.
    VELLGARD_LISTEN="unix:$W/auth.sock,127.0.0.1:4222" "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"
    rc=$?
    [ $rc = 1 ] && [ ! -e "$W/auth.sock" ] || fail "after a failed start-up: exit $rc, $(ls -l "$W")"
    # A name that does not resolve (the namespace has no name server): its resolver's words vary.
    VELLGARD_LISTEN=vellgard-nowhere.invalid:3000 "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"
    rc=$?
    [ $rc = 1 ] && grep -q '^Error: cannot resolve "vellgard-nowhere.invalid" of VELLGARD_LISTEN: ' "$W/svc.err" ||
        fail "unresolved name: exit $rc, $(cat "$W/svc.err")"
    pass "bad values of VELLGARD_LISTEN"
}

# nginx asks through [::1] and through a Unix socket (proxy_pass http://unix:...).
start_nginx() {
    mkdir -p "$W/www/v6" "$W/www/unix"
    echo "through v6" >"$W/www/v6/x"
    echo "through unix" >"$W/www/unix/x"
    run_nginx "    server {
        listen 80;
        root $W/www;
        location /v6/ { auth_request /_v6; }
        location /unix/ { auth_request /_unix; }
        location = /_v6 { internal; proxy_pass http://[::1]:3001/; proxy_pass_request_body off; proxy_set_header Content-Length \"\"; }
        location = /_unix { internal; proxy_pass http://unix:$W/run/auth.sock:/; proxy_pass_request_body off; proxy_set_header Content-Length \"\"; }
    }"
}

# Three addresses at once: each logged, each serving, nothing else listening; nginx through two.
case_addresses() {
    prepare
    # Empty: 0.0.0.0:3000, as without the variable.
    start_with ""
    wait_line "$LISTENING_LINE"
    [ "$(untimed "$W/svc.out" | tail -n 1)" = "$LISTENING 0.0.0.0:3000" ] || fail "empty: $(tail -n 1 "$W/svc.out")"
    [ "$(listening_addresses "$SVC_PID")" = "0.0.0.0:3000 " ] || fail "empty: listening on $(listening_addresses "$SVC_PID")"
    kill -9 "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null

    mkdir -p "$W/run"
    start_with "[::1]:3001, unix:$W/run/auth.sock,localhost:3002"
    wait_line "on 127.0.0.1:3002"
    diff <(printf '%s\n' "$LISTENING [::1]:3001" "$LISTENING unix:$W/run/auth.sock" "$LISTENING 127.0.0.1:3002") \
        <(untimed "$W/svc.out" | tail -n 3) || fail "listening lines"
    [ -s "$W/svc.err" ] && fail "stderr: $(cat "$W/svc.err")"
    [ "$(listening_addresses "$SVC_PID")" = "127.0.0.1:3002 [::1]:3001 " ] || fail "listening on $(listening_addresses "$SVC_PID")"
    [ "$(stat -c '%F %a' "$W/run/auth.sock")" = "socket 660" ] || fail "socket file: $(stat -c '%F %a' "$W/run/auth.sock")"

    local id cookie
    id=$("$SESSIONS" create alice) || fail "create"
    cookie="Cookie: taliro-pmx-session=$id"
    [ "$(status_of -g 'http://[::1]:3001/' -H "$cookie")" = 200 ] || fail "[::1]:3001"
    [ "$(status_of http://127.0.0.1:3002/ -H "$cookie")" = 200 ] || fail "127.0.0.1:3002"
    [ "$(status_of --unix-socket "$W/run/auth.sock" http://auth/ -H "$cookie")" = 200 ] || fail "unix socket"
    [ "$(status_of --unix-socket "$W/run/auth.sock" http://auth/)" = 401 ] || fail "unix socket, no cookie"
    pass "three addresses at once, each logged and serving"

    start_nginx
    local path
    for path in v6 unix; do
        [ "$(curl -s -m 10 "http://127.0.0.1/$path/x" -H "$cookie")" = "through $path" ] || fail "nginx $path"
        STATUS=$(status_of "http://127.0.0.1/$path/x")
        [ "$STATUS" = 401 ] || fail "nginx $path without a session: $STATUS $(tail -3 "$W/nginx/error.log")"
    done
    pass "nginx through [::1] and through the Unix socket"

    # A termination signal still ends the process as it would have, and takes the socket file along.
    kill -TERM "$SVC_PID"
    wait "$SVC_PID"
    local rc=$?
    [ $rc = 143 ] || fail "exit status after SIGTERM: $rc"
    [ -e "$W/run/auth.sock" ] && fail "the socket file stayed"
    # A file left by a process that could not remove it is replaced.
    "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$W/run/auth.sock"
    start_with "unix:$W/run/auth.sock"
    wait_line "on unix:$W/run/auth.sock"
    [ "$(status_of --unix-socket "$W/run/auth.sock" http://auth/ -H "$cookie")" = 200 ] || fail "replaced socket file"
    kill -9 "$SVC_PID"
    pass "the socket file goes at the end and a stale one is replaced"

    # "[::]" is IPv6 alone, so that "0.0.0.0" with the same port fits beside it.
    start_with "0.0.0.0:3003,[::]:3003"
    wait_line "on \[::\]:3003"
    [ "$(status_of http://127.0.0.1:3003/ -H "$cookie")" = 200 ] && [ "$(status_of -g 'http://[::1]:3003/' -H "$cookie")" = 200 ] ||
        fail "0.0.0.0 and [::] on one port"
    pass "0.0.0.0 and [::] on the same port"
}

# Sockets passed as systemd passes them: served, logged, and exclusive with VELLGARD_LISTEN.
case_activation() {
    prepare
    local id
    id=$("$SESSIONS" create bob) || fail "create"
    fresh_output
    # systemd-socket-activate starts the service at the first connection.
    systemd-socket-activate -l 127.0.0.1:3005 -l "$W/act.sock" "$VELLGARD" -c "$W/config.yml" \
        >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_port 3005 100 || fail "the holder did not listen"
    [ "$(status_of http://127.0.0.1:3005/ -H "Cookie: taliro-pmx-session=$id")" = 200 ] || fail "inherited TCP socket"
    [ "$(status_of --unix-socket "$W/act.sock" http://auth/ -H "Cookie: taliro-pmx-session=$id")" = 200 ] ||
        fail "inherited Unix socket"
    diff <(printf '%s\n' "$LISTENING 127.0.0.1:3005" "$LISTENING unix:$W/act.sock") \
        <(untimed "$W/svc.out" | grep -F "$LISTENING") || fail "listening lines"
    [ "$(listening_addresses "$SVC_PID")" = "127.0.0.1:3005 " ] || fail "listening on $(listening_addresses "$SVC_PID")"
    kill -9 "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null
    pass "serves on the sockets it was given"

    fresh_output
    systemd-socket-activate -l 127.0.0.1:3006 -E VELLGARD_LISTEN=127.0.0.1:3007 "$VELLGARD" -c "$W/config.yml" \
        >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_port 3006 100 || fail "the holder did not listen"
    curl -s -m 5 -o /dev/null http://127.0.0.1:3006/
    wait "$SVC_PID"
    local rc=$?
    [ $rc = 1 ] || fail "VELLGARD_LISTEN with passed sockets: exit $rc"
    # Before it, the holder's own lines.
    [ "$(tail -n 1 "$W/svc.err")" = "Error: VELLGARD_LISTEN is set, but the service manager passed sockets to listen on" ] ||
        fail "stderr: $(cat "$W/svc.err")"
    pass "VELLGARD_LISTEN together with passed sockets ends start-up"
}

# READY=1 reaches NOTIFY_SOCKET once the port answers, and only then.
case_notify() {
    prepare
    "$PY" - "$W/notify.sock" >"$W/notify.out" 2>&1 <<'EOF2' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(60)
print("bound", flush=True)
while True:
    message = s.recv(4096).decode()
    if "READY=1" in message.split("\n"):
        c = socket.socket()
        try:
            c.connect(("127.0.0.1", 3000))
            print("READY=1 while the port answers", flush=True)
        except OSError as e:
            print("READY=1 before the port answers:", e, flush=True)
        break
EOF2
    local listener=$!
    PIDS+=("$listener")
    local i
    for ((i = 0; i < 100; i++)); do grep -q bound "$W/notify.out" && break; sleep 0.1; done
    fresh_output
    NOTIFY_SOCKET=$W/notify.sock "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait "$listener"
    [ "$(cat "$W/notify.out")" = "$(printf 'bound\nREADY=1 while the port answers')" ] || fail "notify: $(cat "$W/notify.out")"
    pass "READY=1 once listening"
}

"case_$CASE"
