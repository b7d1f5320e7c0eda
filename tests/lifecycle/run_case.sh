#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: stopping and reloading the real binaries, run
# inside `unshare -n` (see tests/blackbox/lib.sh).
. "$(dirname "$0")/../blackbox/case.sh"
KEY='first key of the lifecycle cases'
NEW_KEY='second key of the lifecycle cases'

FAIL_LOGS=(svc.out svc.err nats.log notify)

# in_background COMMAND...: runs a client of clients.py, killed at the end of the case.
in_background() {
    "$PY" "$HERE/clients.py" "$@" &
    PIDS+=($!)
}

# wait_file_line FILE PATTERN: waits (20 s at most) for a matching line in FILE.
wait_file_line() {
    local i
    for ((i = 0; i < 200; i++)); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no line \"$2\" in $(basename "$1"): $(cat "$1" 2>/dev/null)"
}

# The service manager's socket, read by a client that writes each message as a line.
listen_notify() {
    export NOTIFY_SOCKET=$W/notify.sock
    in_background notify "$NOTIFY_SOCKET" "$W/notify"
    local i
    for ((i = 0; i < 100; i++)); do
        [ -S "$NOTIFY_SOCKET" ] && return 0
        sleep 0.1
    done
    fail "no notification socket"
}

# established: client connections to the service that the kernel holds open.
established() { ss -Htn state established '( sport = :3000 )' | wc -l; }

# wait_exit: waits (30 s at most) for the service to end; its status in RC.
wait_exit() {
    local i
    for ((i = 0; i < 300; i++)); do
        kill -0 "$SVC_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$SVC_PID" 2>/dev/null && fail "the service did not end"
    wait "$SVC_PID" 2>/dev/null
    RC=$?
}

# stalled_request ID: nats-server is stopped, then a request with the session is sent in the
# background (its answer head in $W/stalled.head, curl's status in $W/stalled.code) and is read
# by the service.
stalled_request() {
    kill -STOP "$NATS_PID"
    local before
    before=$(established)
    curl -s -m 30 -o /dev/null -D "$W/stalled.head" -w '%{http_code}' \
        -H "Cookie: taliro-pmx-session=$1" http://127.0.0.1:3000/ >"$W/stalled.code" 2>/dev/null &
    PIDS+=($!)
    local i
    for ((i = 0; i < 100; i++)); do
        [ "$(established)" -gt "$before" ] && break
        sleep 0.05
    done
    # Connected: the request's few bytes are read at once; a moment for that on a loaded host.
    sleep 0.3
}

case_bad_values() {
    write_config PT30M PT8H "$KEY"
    local rows=(
        'VELLGARD_SHUTDOWN_GRACE=10|Error: invalid VELLGARD_SHUTDOWN_GRACE "10"

Caused by:
    Parse error: Tag in "10" at position 0'
        'VELLGARD_SHUTDOWN_GRACE=PT|Error: invalid VELLGARD_SHUTDOWN_GRACE "PT"

Caused by:
    Parse error: Verify in "PT" at position 2'
        'VELLGARD_SHUTDOWN_GRACE=P1M|Error: invalid VELLGARD_SHUTDOWN_GRACE "P1M"

Caused by:
    expected from 0 seconds to 1 day, without years or months'
        'VELLGARD_SHUTDOWN_GRACE=P1DT1S|Error: invalid VELLGARD_SHUTDOWN_GRACE "P1DT1S"

Caused by:
    expected from 0 seconds to 1 day, without years or months'
        'VELLGARD_RELOAD_ON_HUP=yes|Error: VELLGARD_RELOAD_ON_HUP must be 0 or 1'
        'VELLGARD_RELOAD_ON_HUP=2|Error: VELLGARD_RELOAD_ON_HUP must be 0 or 1'
    )
    local row
    for row in "${rows[@]}"; do ends_after_print "${row#*|}" "${row%%|*}"; done
    # Unset, empty or 0: SIGHUP and SIGTERM keep their default actions.
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    local setting
    for setting in "" VELLGARD_RELOAD_ON_HUP= VELLGARD_RELOAD_ON_HUP=0 VELLGARD_SHUTDOWN_GRACE=; do
        start_service $setting
        kill -HUP "$SVC_PID"
        wait_exit
        [ "$RC" = 129 ] || fail "$setting: SIGHUP did not end the service: $RC"
    done
    start_service VELLGARD_RELOAD_ON_HUP=1
    kill -TERM "$SVC_PID"
    wait_exit
    [ "$RC" = 143 ] || fail "reload alone: SIGTERM did not end the service at once: $RC"
    pass "bad values end start-up with their reports; unset, SIGHUP and SIGTERM act as before"
}

# Started with a grace; nats-server stopped under a request, an idle kept-alive connection, and two
# connections that have not sent a request yet when SIGTERM comes (one sends it after, one never).
case_drain() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    listen_notify
    start_service VELLGARD_SHUTDOWN_GRACE=PT20S
    local id before
    id=$("$SESSIONS" create alice) || fail "create"
    before=$("$SESSIONS" show "$id")
    in_background idle "$W/idle"
    wait_file_line "$W/idle" '^idle$'
    in_background silent "$W/silent"
    wait_file_line "$W/silent" '^connected$'
    "$PY" "$HERE/clients.py" late "$W/late" "$W/go" >"$W/late.head" &
    local late_pid=$!
    PIDS+=("$late_pid")
    wait_file_line "$W/late" '^connected$'
    stalled_request "$id"
    kill -TERM "$SVC_PID"
    wait_line "Stopping: no new connections; 4 open connections and 0 refresh writes have PT20S to finish"
    touch "$W/go"
    # The idle connection is closed at once; new ones are refused.
    wait_file_line "$W/idle" '^closed '
    local i
    for ((i = 0; i < 50; i++)); do
        curl -s -m 5 -o /dev/null http://127.0.0.1:3000/ || break
        sleep 0.1
    done
    curl -s -m 5 -o /dev/null http://127.0.0.1:3000/ && fail "connections still accepted after the stop"
    wait "$late_pid"
    grep -q '^HTTP/1.1 401 ' "$W/late.head" && grep -qi '^Connection: close$' "$W/late.head" \
        || fail "the connection accepted before the stop: $(cat "$W/late.head")"
    kill -0 "$SVC_PID" 2>/dev/null || fail "ended with a request pending"
    kill -CONT "$NATS_PID"
    # The connection that sends nothing is closed a second after the stop.
    wait_file_line "$W/silent" '^closed '
    local closed_after
    closed_after=$(sed -n 's/^closed //p' "$W/silent")
    [ "$(echo "$closed_after < 5" | bc)" = 1 ] || fail "the silent connection was kept $closed_after s"
    wait_exit
    [ "$RC" = 0 ] || fail "exit status $RC"
    [ "$(cat "$W/stalled.code")" = 200 ] || fail "the pending request: $(cat "$W/stalled.code")"
    grep -qi '^Connection: close' "$W/stalled.head" || fail "no Connection: close: $(cat "$W/stalled.head")"
    verify_token "$(tr -d '\r' <"$W/stalled.head" | sed -n 's/^[Aa]uthorization: Vexor //p')" "$KEY" \
        || fail "the pending request's token"
    [ "$(changed_record "$id" "$before")" != "$before" ] || fail "the refresh did not land"
    tail -n 1 "$W/svc.out" | grep -q '\[INFO\] \[vellgard\] - Stopped: every request answered$' \
        || fail "last line: $(tail -n 1 "$W/svc.out")"
    grep -qx 'STOPPING=1' "$W/notify" || fail "no STOPPING=1: $(cat "$W/notify")"
    pass "drained: the pending request answered and refreshed, the idle and the silent connections closed, the late one answered, status 0"
}

# A client part-way through its header section at the stop has the same short moment as one
# that has sent nothing; the request already read is still answered, and the stop ends well
# within the grace.
case_drain_slow() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service VELLGARD_SHUTDOWN_GRACE=PT10S
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    in_background slow "$W/slow"
    wait_file_line "$W/slow" '^sending$'
    stalled_request "$id"
    kill -TERM "$SVC_PID"
    wait_line "Stopping: no new connections; 2 open connections and 0 refresh writes have PT10S to finish"
    kill -CONT "$NATS_PID"
    wait_file_line "$W/slow" '^closed '
    wait_exit
    [ "$RC" = 0 ] || fail "exit status $RC"
    [ "$(cat "$W/stalled.code")" = 200 ] || fail "the pending request: $(cat "$W/stalled.code")"
    tail -n 1 "$W/svc.out" | grep -q '\[INFO\] \[vellgard\] - Stopped: every request answered$' \
        || fail "last line: $(tail -n 1 "$W/svc.out")"
    pass "drained with a slow client: closed after $(sed -n 's/^closed //p' "$W/slow") s, the pending request answered, status 0"
}

# The grace runs out while the request waits for nats-server.
case_drain_short() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service VELLGARD_SHUTDOWN_GRACE=PT0.5S
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    stalled_request "$id"
    kill -TERM "$SVC_PID"
    wait_exit
    kill -CONT "$NATS_PID"
    [ "$RC" = 1 ] || fail "exit status $RC"
    tail -n 1 "$W/svc.out" | grep -q '\[WARN\] \[vellgard\] - Stopped at the end of the shutdown grace: abandoned 1 connection and 0 refresh writes$' \
        || fail "last line: $(tail -n 1 "$W/svc.out")"
    pass "the grace ran out: status 1, the abandoned request counted"
}

# A draining stop of a service on a Unix socket removes the socket file it made.
case_drain_socket_file() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    fresh_output
    VELLGARD_LISTEN="unix:$W/auth.sock" VELLGARD_SHUTDOWN_GRACE=PT10S "$VELLGARD" -c "$W/config.yml" \
        >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_line "Listening for Forward auth request on unix:$W/auth.sock"
    [ "$(curl -s -m 10 -o /dev/null -w '%{http_code}' --unix-socket "$W/auth.sock" http://auth/)" = 401 ] \
        || fail "no answer on the socket"
    kill -TERM "$SVC_PID"
    wait_exit
    [ "$RC" = 0 ] || fail "exit status $RC"
    [ -e "$W/auth.sock" ] && fail "the socket file is left"
    pass "drained on a Unix socket: status 0, the socket file removed"
}

# token_now ID: the token of one request, which must be accepted.
token_now() {
    auth_request "$1"
    [ "$STATUS" = 200 ] || fail "status $STATUS"
    sed -n 's/^[Aa]uthorization: Vexor //p' <<<"$HEADERS"
}

# reload_and_wait PATTERN: SIGHUP, then waits for the reload's line (after those already there).
reload_and_wait() {
    local seen
    seen=$(grep -c -- "$1" "$W/svc.out")
    kill -HUP "$SVC_PID"
    local i
    for ((i = 0; i < 200; i++)); do
        [ "$(grep -c -- "$1" "$W/svc.out")" -gt "$seen" ] && return 0
        sleep 0.1
    done
    fail "no further line \"$1\" after SIGHUP"
}

# lines_past FILE N: waits until FILE has N more lines than now.
lines_past() {
    local target i
    target=$(($(wc -l <"$1") + $2))
    for ((i = 0; i < 200; i++)); do
        [ "$(wc -l <"$1")" -ge "$target" ] && return 0
        sleep 0.05
    done
    fail "$1 did not grow"
}

case_reload() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    listen_notify
    start_service VELLGARD_RELOAD_ON_HUP=1
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    verify_token "$(token_now "$id")" "$KEY" || fail "before the reload: not the first key"

    # Requests one after the other across the reload: none fails, each after it under the new key.
    in_background steady "$id" "$W/steady" "$W/steady.stop"
    wait_file_line "$W/steady" ' 200 '
    lines_past "$W/steady" 20
    write_config PT30M PT8H "$NEW_KEY"
    reload_and_wait "Configuration reloaded from $W/config.yml"
    local mark
    mark=$(date +%s.%N)
    lines_past "$W/steady" 20
    touch "$W/steady.stop"
    wait_file_line "$W/notify" '^RELOADING=1 MONOTONIC_USEC=[0-9]*$'
    "$PY" "$HERE/clients.py" check "$W/steady" "$mark" "$KEY" "$NEW_KEY" || fail "across the reload"
    [ "$(tail -n 2 "$W/notify" | cut -d' ' -f1 | tr '\n' ' ')" = "RELOADING=1 READY=1 " ] \
        || fail "notifications: $(cat "$W/notify")"

    # Files that do not load: logged with the loader's message; the new key still signs.
    printf 'auth:\n  idle_timeout: PT30M\n  absolute_timeout: [\n' >"$W/config.yml"
    reload_and_wait "Configuration not reloaded"
    grep -q '\[ERROR\] \[vellgard\] - Configuration not reloaded, the settings stay as they were: .' "$W/svc.out" \
        || fail "broken file: $(tail -n 1 "$W/svc.out")"
    printf 'auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: ""\n' >"$W/config.yml"
    reload_and_wait "auth.vexor_psk is empty"
    # A private key as the file is named by kind and length only; a FIFO and a device are refused
    # at once, the reload not waiting for them.
    local not_reloaded='\[ERROR\] \[vellgard\] - Configuration not reloaded, the settings stay as they were: '
    openssl genpkey -algorithm ed25519 -out "$W/config.yml" 2>/dev/null || fail "openssl"
    reload_and_wait "invalid type: string of 118 bytes"
    tail -n 1 "$W/svc.out" | grep -q "${not_reloaded}invalid type: string of 118 bytes, expected struct Config$" \
        || fail "key as the file: $(tail -n 1 "$W/svc.out")"
    grep -q -- "$(sed -n 2p "$W/config.yml")" "$W/svc.out" "$W/svc.err" && fail "the key file's content in the output"
    rm "$W/config.yml"
    mkfifo "$W/config.yml"
    reload_and_wait "not a regular file"
    ln -sf /dev/zero "$W/config.yml"
    reload_and_wait "not a regular file"
    tail -n 1 "$W/svc.out" | grep -q "${not_reloaded}the configuration file is not a regular file$" \
        || fail "device as the file: $(tail -n 1 "$W/svc.out")"
    rm "$W/config.yml"
    reload_and_wait "No such file or directory"
    verify_token "$(token_now "$id")" "$NEW_KEY" || fail "after the failed reloads: not the second key"
    [ "$(grep -c 'Configuration not reloaded' "$W/svc.out")" = 6 ] || fail "failed reloads not logged once each"

    # A good file again is taken; the keys never appear, and the configuration is not printed again.
    write_config PT30M PT8H "third key of the lifecycle cases"
    reload_and_wait "Configuration reloaded from"
    verify_token "$(token_now "$id")" "third key of the lifecycle cases" || fail "after the good file: not the third key"
    grep -q 'key of the lifecycle cases' "$W/svc.out" "$W/svc.err" && fail "a key in the output"
    [ "$(grep -c '^Config {' "$W/svc.out")" = 1 ] || fail "the configuration printed again"
    kill -0 "$SVC_PID" 2>/dev/null || fail "the service ended"
    pass "reloads: the new key for every request after, none failed; bad files logged, old settings kept"
}

# The signals are caught before READY=1 and the notifications hold up nothing: with a service
# manager's socket that takes no notification (READY=1 waits), SIGHUP under
# VELLGARD_RELOAD_ON_HUP=1 reloads and the service serves on; SIGTERM under
# VELLGARD_SHUTDOWN_GRACE stops it with status 0. Without the variables SIGHUP still ends it by
# its default action.
case_signals_before_ready() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    in_background full_notify "$W/full.sock" "$W/full"
    wait_file_line "$W/full" '^full$'
    NOTIFY_SOCKET=$W/full.sock start_service VELLGARD_RELOAD_ON_HUP=1
    kill -HUP "$SVC_PID"
    wait_line "Configuration reloaded from $W/config.yml"
    request
    [ "$STATUS" = 401 ] || fail "after SIGHUP before READY=1: status $STATUS"
    [ "$(sed -n 's/^State:\t\([A-Z]\).*/\1/p' "/proc/$SVC_PID/status")" != Z ] || fail "SIGHUP before READY=1 ended the service"
    kill -9 "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null

    NOTIFY_SOCKET=$W/full.sock start_service VELLGARD_SHUTDOWN_GRACE=PT10S
    kill -TERM "$SVC_PID"
    wait_exit
    [ "$RC" = 0 ] || fail "SIGTERM before READY=1 under the grace: status $RC"
    grep -q 'Stopped: every request answered' "$W/svc.out" || fail "SIGTERM before READY=1: no drain"

    NOTIFY_SOCKET=$W/full.sock start_service
    kill -HUP "$SVC_PID"
    wait_exit
    [ "$RC" = 129 ] || fail "without the variables SIGHUP ended the service with $RC, not 129"
    pass "before READY=1 is taken, SIGHUP reloads and SIGTERM drains (status 0); without the variables SIGHUP still ends the service"
}

# The key files that VELLGARD_SIGNING_KEYS names are read again on a reload.
case_reload_keys() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    openssl genpkey -algorithm ed25519 -out "$W/first.pem" 2>/dev/null
    openssl genpkey -algorithm ed25519 -out "$W/second.pem" 2>/dev/null
    cp "$W/first.pem" "$W/signing.pem"
    start_service VELLGARD_RELOAD_ON_HUP=1 VELLGARD_SIGNING_KEYS="$W/signing.pem"
    local before after id
    before=$(curl -s http://127.0.0.1:3000/.well-known/jwks.json)
    cp "$W/second.pem" "$W/signing.pem"
    reload_and_wait "Configuration reloaded from"
    after=$(curl -s http://127.0.0.1:3000/.well-known/jwks.json)
    [ "$after" = "$("$SESSIONS" jwks "$W/second.pem")" ] || fail "JWK Set after the reload: $after"
    [ "$before" != "$after" ] || fail "the key was not read again"
    id=$("$SESSIONS" create alice) || fail "create"
    local kid
    kid=$(b64url_decode "$(token_now "$id" | cut -d. -f1)" | sed 's/.*"kid":"\([^"]*\)".*/\1/')
    grep -q "\"kid\":\"$kid\"" <<<"$after" || fail "the token is not signed by the new key"
    # A key file that cannot be used is reported by its name; the key that signs stays.
    echo "not a key" >"$W/signing.pem"
    reload_and_wait "Configuration not reloaded"
    tail -n 1 "$W/svc.out" | grep -q "VELLGARD_SIGNING_KEYS file $W/signing.pem holds no unencrypted PEM private key$" \
        || fail "bad key file: $(tail -n 1 "$W/svc.out")"
    # A FIFO is refused without waiting for a writer; a key others could write is refused.
    rm "$W/signing.pem"
    mkfifo -m 0600 "$W/signing.pem"
    reload_and_wait "Configuration not reloaded"
    tail -n 1 "$W/svc.out" | grep -q "VELLGARD_SIGNING_KEYS file $W/signing.pem is not a regular file$" \
        || fail "FIFO as the key file: $(tail -n 1 "$W/svc.out")"
    rm "$W/signing.pem"
    install -m 0666 "$W/first.pem" "$W/signing.pem"
    reload_and_wait "Configuration not reloaded"
    tail -n 1 "$W/svc.out" | grep -q "VELLGARD_SIGNING_KEYS file $W/signing.pem can be written by users other than its owner (mode 0666); allow writing to the owner only$" \
        || fail "writable key file: $(tail -n 1 "$W/svc.out")"
    [ "$(curl -s http://127.0.0.1:3000/.well-known/jwks.json)" = "$after" ] || fail "the key changed on a bad file"
    pass "a reload reads the key files again"
}

# The reloads in the metrics: counted by result, the last one's success and time, the key that
# signs (its kid from the tool's JWK Set); a failed reload leaves success at 0 until one loads.
case_reload_metrics() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    openssl genpkey -algorithm ed25519 -out "$W/first.pem" 2>/dev/null
    openssl genpkey -algorithm ed25519 -out "$W/second.pem" 2>/dev/null
    chmod 0600 "$W/first.pem" "$W/second.pem"
    cp -p "$W/first.pem" "$W/signing.pem"
    start_service VELLGARD_RELOAD_ON_HUP=1 VELLGARD_SIGNING_KEYS="$W/signing.pem" VELLGARD_METRICS_ADDR=127.0.0.1:9464
    kid_of() { "$SESSIONS" jwks "$1" | sed 's/.*"kid":"\([^"]*\)".*/\1/'; }
    local first second at
    first=$(kid_of "$W/first.pem")
    second=$(kid_of "$W/second.pem")
    [ "$(metric "vellgard_signing_key_info{alg=\"EdDSA\",kid=\"$first\"}")" = 1 ] || fail "key at start: $(curl -s http://127.0.0.1:9464/metrics | grep key_info)"
    [ "$(metric vellgard_reload_last_success)" = 1 ] && [ "$(metric vellgard_reload_last_timestamp_seconds)" = 0 ] ||
        fail "before any reload: $(curl -s http://127.0.0.1:9464/metrics | grep reload)"
    at=$(date +%s)
    cp -p "$W/second.pem" "$W/signing.pem"
    reload_and_wait "Configuration reloaded from"
    [ "$(metric 'vellgard_reloads_total{result="loaded"}')" = 1 ] && [ "$(metric vellgard_reload_last_success)" = 1 ] ||
        fail "after a reload: $(curl -s http://127.0.0.1:9464/metrics | grep reload)"
    local stamp
    stamp=$(metric vellgard_reload_last_timestamp_seconds)
    awk -v s="$stamp" -v at="$at" 'BEGIN { exit !(s + 0 >= at - 1 && s + 0 <= at + 60) }' || fail "reload time $stamp, reloaded at $at"
    [ "$(metric "vellgard_signing_key_info{alg=\"EdDSA\",kid=\"$second\"}")" = 1 ] || fail "key after the reload"
    [ -z "$(metric "vellgard_signing_key_info{alg=\"EdDSA\",kid=\"$first\"}")" ] || fail "the old key still shown"
    printf 'auth:\n  idle_timeout: PT30MM\n' >"$W/config.yml"
    reload_and_wait "Configuration not reloaded"
    [ "$(metric 'vellgard_reloads_total{result="failed"}')" = 1 ] && [ "$(metric vellgard_reload_last_success)" = 0 ] ||
        fail "after a failed reload: $(curl -s http://127.0.0.1:9464/metrics | grep reload)"
    [ "$(metric "vellgard_signing_key_info{alg=\"EdDSA\",kid=\"$second\"}")" = 1 ] || fail "the key after a failed reload"
    write_config PT30M PT8H "$KEY"
    reload_and_wait "Configuration reloaded from"
    [ "$(metric 'vellgard_reloads_total{result="loaded"}')" = 2 ] && [ "$(metric vellgard_reload_last_success)" = 1 ] ||
        fail "after the repair: $(curl -s http://127.0.0.1:9464/metrics | grep reload)"
    curl -s http://127.0.0.1:9464/metrics | grep -q "$KEY" && fail "the key in the metrics"
    pass "reloads counted, the last one's success and time, the signing key's kid"
}

# VELLGARD_REFRESH_INTERVAL: the bad values; with one, only a record older than it is written
# and the left-out refreshes are counted; a reload checks it against the new idle time-out.
case_refresh_interval() {
    write_config PT30M PT8H "$KEY"
    local rows=(
        'VELLGARD_REFRESH_INTERVAL=5|Error: invalid VELLGARD_REFRESH_INTERVAL "5"

Caused by:
    Parse error: Tag in "5" at position 0'
        'VELLGARD_REFRESH_INTERVAL=PT|Error: invalid VELLGARD_REFRESH_INTERVAL "PT"

Caused by:
    Parse error: Verify in "PT" at position 2'
        'VELLGARD_REFRESH_INTERVAL=PT-5S|Error: invalid VELLGARD_REFRESH_INTERVAL "PT-5S"

Caused by:
    the interval is negative'
        'VELLGARD_REFRESH_INTERVAL=PTinfS|Error: invalid VELLGARD_REFRESH_INTERVAL "PTinfS"

Caused by:
    the interval cannot be added to a time'
        'VELLGARD_REFRESH_INTERVAL=PT30M|Error: invalid VELLGARD_REFRESH_INTERVAL "PT30M"

Caused by:
    the interval must be shorter than auth.idle_timeout'
        'VELLGARD_REFRESH_INTERVAL=PT2H|Error: invalid VELLGARD_REFRESH_INTERVAL "PT2H"

Caused by:
    the interval must be shorter than auth.idle_timeout'
    )
    local row
    for row in "${rows[@]}"; do ends_after_print "${row#*|}" "${row%%|*}"; done

    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    start_service VELLGARD_REFRESH_INTERVAL=PT1M VELLGARD_RELOAD_ON_HUP=1 VELLGARD_METRICS_ADDR=127.0.0.1:9464
    [ "$(metric 'vellgard_refreshes_total{result="skipped"}')" = 0 ] || fail "no skipped series at 0"
    local id before i
    id=$("$SESSIONS" create alice) || fail "create"
    before=$("$SESSIONS" show "$id")
    for ((i = 0; i < 5; i++)); do
        auth_request "$id"
        [ "$STATUS" = 200 ] || fail "fresh session: $STATUS"
    done
    "$SESSIONS" put old "{\"username\":\"u\",\"valid\":true,\"atime\":\"$(iso_utc '-2 min')\",\"ctime\":\"$(iso_utc '-1 hour')\"}" >/dev/null
    local old_before
    old_before=$("$SESSIONS" show old)
    auth_request old
    [ "$STATUS" = 200 ] || fail "old session: $STATUS"
    [ "$(changed_record old "$old_before")" != "$old_before" ] || fail "the old record was not refreshed"
    for ((i = 0; i < 50; i++)); do
        [ "$(metric 'vellgard_refreshes_total{result="skipped"}')" = 5 ] && break
        sleep 0.1
    done
    [ "$(metric 'vellgard_refreshes_total{result="skipped"}')" = 5 ] || fail "skipped: $(metric 'vellgard_refreshes_total{result="skipped"}')"
    [ "$(metric 'vellgard_refreshes_total{result="stored"}')" = 1 ] || fail "stored"
    [ "$("$SESSIONS" show "$id")" = "$before" ] || fail "the fresh record was written"
    grep -q 'Could not update session atime' "$W/svc.out" && fail "a refresh warning"

    # A file whose idle time-out is not longer than the interval is not loaded.
    write_config PT1M PT8H "$KEY"
    reload_and_wait "Configuration not reloaded"
    grep -q '\[ERROR\] \[vellgard\] - Configuration not reloaded, the settings stay as they were: invalid VELLGARD_REFRESH_INTERVAL "PT1M": the interval must be shorter than auth.idle_timeout$' "$W/svc.out" \
        || fail "reload: $(tail -n 1 "$W/svc.out")"
    write_config PT2M PT8H "$KEY"
    reload_and_wait "Configuration reloaded from"
    kill -0 "$SVC_PID" 2>/dev/null || fail "the service ended"

    # Unset: the metrics show no skipped series.
    kill "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null
    write_config PT30M PT8H "$KEY"
    start_service VELLGARD_METRICS_ADDR=127.0.0.1:9464
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "unset: $STATUS"
    [ "$(changed_record "$id" "$before")" != "$before" ] || fail "unset: the record was not refreshed"
    curl -s http://127.0.0.1:9464/metrics | grep -q skipped && fail "unset: a skipped series"
    pass "refresh interval: bad values, skipped refreshes counted, the old record written, reload checked"
}

"case_$CASE"
