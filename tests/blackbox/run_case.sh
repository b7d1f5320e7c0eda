#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: one black-box case, run inside `unshare -n`.
. "$(dirname "$0")/case.sh"

KEY='s3cr"et key'

case_cli() {
    local out err rc
    out=$("$VELLGARD" --help 2>"$W/err"); rc=$?
    [ $rc -eq 0 ] || fail "--help exit $rc"
    [ "$out" = "Usage: ${VELLGARD##*/} [OPTIONS]

Options:
  -c, --config-file <CONFIG_FILE>  [default: /etc/auth/config.yml]
  -h, --help                       Print help
  -V, --version                    Print version" ] || fail "help screen: $out"
    out=$("$VELLGARD" -V); rc=$?
    [ $rc -eq 0 ] && [ "$out" = "Traefik forward-auth middleware 0.3.0" ] || fail "version: $out ($rc)"
    local args
    for args in "-c a -c b" "stray" "--bogus" "-c"; do
        # shellcheck disable=SC2086
        out=$("$VELLGARD" $args 2>"$W/err"); rc=$?
        err=$(cat "$W/err")
        [ $rc -eq 2 ] || fail "'$args' exit $rc"
        [ -z "$out" ] || fail "'$args' wrote to stdout"
        grep -q "^Usage: ${VELLGARD##*/} \[OPTIONS\]" <<<"$err" && grep -q -- "--help" <<<"$err" || fail "'$args': $err"
    done
    pass "help, version and command-line errors"
}

# ends_before_print STATUS EXPECTED_STDERR ARGS...: the command line ends start-up before the
# configuration print, with this status and exactly this report.
ends_before_print() {
    local status=$1 expected=$2 rc
    shift 2
    timeout 20 "$VELLGARD" "$@" >"$W/out" 2>"$W/err"; rc=$?
    [ $rc -eq "$status" ] || fail "$*: exit $rc: $(cat "$W/err")"
    [ ! -s "$W/out" ] || fail "$*: wrote to stdout: $(cat "$W/out")"
    [ "$(cat "$W/err")" = "$expected" ] || fail "$*: stderr: $(cat "$W/err")"
}

# Files and arguments that are refused before the print, each with its exact report.
case_config_faults() {
    local multi="Error: deserializing from YAML containing more than one document is not supported"
    printf -- '---\n---\n' >"$W/two.yml"
    printf -- '---\n---\nauth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: k\n' >"$W/two-valid.yml"
    printf 'auth:\n  idle_timeout: 5\n  absolute_timeout: PT8H\n  vexor_psk: x\nfoo: [\n' >"$W/late-syntax.yml"
    ends_before_print 1 "$multi" -c "$W/two.yml"
    ends_before_print 1 "$multi" -c "$W/two-valid.yml"
    ends_before_print 1 "Error: did not find expected node content at line 6 column 1, while parsing a flow node" \
        -c "$W/late-syntax.yml"
    # A private key given as the configuration is named by kind and length, never quoted.
    openssl genpkey -algorithm ed25519 -out "$W/key.pem" 2>/dev/null || fail "openssl"
    ends_before_print 1 "Error: invalid type: string of 118 bytes, expected struct Config" -c "$W/key.pem"
    # Only regular files are read, up to 1 MiB, and nothing waits: a FIFO without a writer, a
    # device and a file that never ends are refused at once.
    mkfifo "$W/fifo.yml"
    head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' '#' >"$W/large.yml"
    ends_before_print 1 "Error: the configuration file is not a regular file" -c "$W/fifo.yml"
    ends_before_print 1 "Error: the configuration file is not a regular file" -c /dev/zero
    ends_before_print 1 "Error: the configuration file is larger than 1 MiB" -c "$W/large.yml"
    local not_utf8="error: invalid value '\\xFF' for '--config-file <CONFIG_FILE>': not valid UTF-8

Usage: ${VELLGARD##*/} [OPTIONS]

For more information, try '--help'."
    ends_before_print 2 "$not_utf8" -c $'\xff'
    ends_before_print 2 "$not_utf8" -c$'\xff'
    ends_before_print 2 "$not_utf8" --config-file=$'\xff'
    pass "configuration and argument faults reported exactly"
}

# Under a limit of one process for the user, the runtime's threads cannot be created: every command
# line ends with the runtime's message and status 101 before anything else, stdout empty.
case_thread_limit() {
    write_config PT30M PT8H "$KEY"
    chmod 0755 "$W"
    chmod 0644 "$W/config.yml"
    local as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --) out rc args
    # Without the limit the same user runs the binary and reads the file.
    out=$("${as_nobody[@]}" "$VELLGARD" --version 2>"$W/err"); rc=$?
    [ $rc -eq 0 ] && [ -n "$out" ] || fail "without the limit: --version exit $rc: $out $(cat "$W/err")"
    for args in "-c $W/config.yml" "--version" "--help"; do
        # shellcheck disable=SC2086
        "${as_nobody[@]}" prlimit --nproc=1:1 -- "$VELLGARD" $args >"$W/out" 2>"$W/err"; rc=$?
        [ $rc -eq 101 ] || fail "'$args' exit $rc: $(cat "$W/out" "$W/err")"
        [ ! -s "$W/out" ] || fail "'$args' wrote to stdout: $(cat "$W/out")"
        [ "$(cat "$W/err")" = "Failed building the Runtime: Resource temporarily unavailable" ] ||
            fail "'$args' stderr: $(cat "$W/err")"
    done
    pass "no threads: the runtime's failure first, for every command line"
}

case_missing_config() {
    local rc
    "$VELLGARD" -c "$W/nope.yml" >"$W/out" 2>"$W/err"; rc=$?
    [ $rc -eq 1 ] || fail "exit $rc"
    [ ! -s "$W/out" ] || fail "stdout not empty"
    [ "$(cat "$W/err")" = "Error: No such file or directory (os error 2)" ] || fail "stderr: $(cat "$W/err")"
    pass "missing configuration file"
}

case_nats_down() {
    write_config PT30M PT8H "$KEY"
    local rc start
    start=$(date +%s)
    "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"; rc=$?
    [ $rc -eq 1 ] || fail "exit $rc"
    grep -q '^Config {$' "$W/svc.out" || fail "no configuration print"
    grep -q 'vexor_psk: "\*\*\*\*\*\*\*\*",' "$W/svc.out" || fail "key not masked"
    grep -q 's3cr' "$W/svc.out" "$W/svc.err" && fail "key printed"
    [ "$(grep -c '\[INFO\] \[vellgard\] - ' "$W/svc.out")" = 1 ] || fail "log lines"
    tail -n 1 "$W/svc.out" | grep -q '\[INFO\] \[vellgard\] - Connecting to NATS$' || fail "last line"
    grep -q '^Error: ' "$W/svc.err" || fail "no error report"
    [ $(($(date +%s) - start)) -lt 8 ] || fail "took too long"
    pass "NATS not running"
}

case_no_bucket() {
    start_nats
    write_config PT30M PT8H "$KEY"
    local rc
    "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"; rc=$?
    [ $rc -eq 1 ] || fail "exit $rc"
    tail -n 1 "$W/svc.out" | grep -q 'Acquiring session bucket$' || fail "last line: $(tail -n 1 "$W/svc.out")"
    grep -q '^Error: ' "$W/svc.err" || fail "no error report"
    "$SESSIONS" list >/dev/null 2>&1 && fail "bucket exists afterwards"
    pass "bucket missing"
}

case_port_taken() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    python3 -c 'import socket,time; s=socket.socket(); s.bind(("0.0.0.0",3000)); s.listen(); time.sleep(60)' &
    PIDS+=($!)
    wait_port 3000 50 || fail "blocker did not listen"
    write_config PT30M PT8H "$KEY"
    local rc
    "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"; rc=$?
    [ $rc -eq 1 ] || fail "exit $rc"
    grep -q 'Listening' "$W/svc.out" && fail "listening line logged"
    tail -n 1 "$W/svc.out" | grep -q 'Acquiring session bucket$' || fail "last line"
    grep -q '^Error: Address already in use (os error 98)$' "$W/svc.err" || fail "stderr: $(cat "$W/svc.err")"
    pass "port taken"
}

case_serving() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service
    local s
    s=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/elsewhere)
    [ "$s" = 404 ] || fail "other path: $s"
    request -X POST
    [ "$STATUS" = 405 ] && grep -qi '^allow: GET,HEAD$' <<<"$HEADERS" || fail "POST: $STATUS $HEADERS"
    request
    [ "$STATUS" = 401 ] && [ -z "$BODY" ] || fail "no cookie: $STATUS"
    grep -qi '^content-type: text/plain; charset=utf-8$' <<<"$HEADERS" || fail "content-type"
    request -I
    [ "$STATUS" = 401 ] || fail "HEAD: $STATUS"
    [ "$(grep -c . "$W/svc.out")" -ge 3 ] || fail "log"
    grep -q '\[DEBUG\]' "$W/svc.out" && fail "debug line written"
    kill -0 "$SVC_PID" || fail "service died"
    pass "routing, 404, 405, HEAD"
}

# A standard output nobody reads: requests keep being answered, the lines that do not fit are
# dropped and counted, and the count is logged once the output is read again.
case_stdout_not_read() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    "$SESSIONS" put nouser "{\"username\":5,\"valid\":true,\"atime\":\"$(iso_utc now)\",\"ctime\":\"$(iso_utc now)\"}" >/dev/null
    mkfifo "$W/out.fifo"
    fresh_output
    "$VELLGARD" -c "$W/config.yml" >"$W/out.fifo" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    exec 3<"$W/out.fifo" # held open, not read until the end
    wait_port 3000 300 || fail "not listening"
    # each request logs "Username not found in session": more lines than the pipe and the queue hold
    local i codes
    for ((i = 0; i < 3000; i++)); do echo 'url = "http://127.0.0.1:3000/"'; done >"$W/urls"
    codes=$(curl -s -m 10 -o /dev/null -w '%{http_code}\n' -H 'Cookie: taliro-pmx-session=nouser' -K "$W/urls")
    [ "$(grep -c '^401$' <<<"$codes")" = 3000 ] || fail "answers: $(sort <<<"$codes" | uniq -c)"
    cat <&3 >"$W/svc.out" &
    PIDS+=($!)
    exec 3<&-
    wait_line '\[WARN\] \[vellgard\] - [0-9]* log lines dropped$'
    request -H 'Cookie: taliro-pmx-session=nouser'
    [ "$STATUS" = 401 ] || fail "after reading: $STATUS"
    local written dropped
    wait_line "$LISTENING_LINE"
    dropped=$(grep -o '[0-9]* log lines dropped$' "$W/svc.out" | awk '{n += $1} END {print n}')
    written=$(grep -c 'Username not found in session$' "$W/svc.out")
    [ "$dropped" -gt 0 ] && [ $((written + dropped)) -ge 3000 ] || fail "written $written, dropped $dropped"
    pass "unread stdout: 3000 answers, $written lines written, $dropped dropped and counted"
}

case_decision() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service
    local id before after token payload rev0 rev1
    id=$("$SESSIONS" create 'Zoë "the" admin') || fail "create"
    [[ $id =~ ^[A-Za-z0-9_-]{22}$ ]] || fail "a new id is 128 bits in base64url: $id"
    before=$("$SESSIONS" show "$id")
    sleep 0.01
    auth_request "$id"
    [ "$STATUS" = 200 ] && [ -z "$BODY" ] || fail "live session: $STATUS $BODY"
    [ "$(grep -ci '^authorization: ' <<<"$HEADERS")" = 1 ] || fail "one Authorization header"
    token=$(grep -i '^authorization: ' <<<"$HEADERS" | sed 's/^[^:]*: Vexor //')
    verify_token "$token" "$KEY" || fail "signature does not verify: $token"
    [ "$(b64url_decode "${token%%.*}")" = '{"typ":"JWT","alg":"HS256"}' ] || fail "header segment"
    payload=$(b64url_decode "$(cut -d. -f2 <<<"$token")")
    grep -q '^{"sub":"Zoë \\"the\\" admin","real_user":null,"exp":[0-9]*,"iat":[0-9]*}$' <<<"$payload" || fail "payload $payload"
    after=$(changed_record "$id" "$before")
    [ "$after" != "$before" ] || fail "atime did not move"
    grep -q '"atime":"[0-9T:.-]*+00:00"' <<<"$after" || fail "rewritten record: $after"

    # curl -I prints the head as the body; that no body follows is shown by the HTTP tests
    request -I -H "Cookie: taliro-pmx-session=$id"
    [ "$STATUS" = 200 ] && grep -qi '^authorization: Vexor ' <<<"$HEADERS" || fail "HEAD accepted: $STATUS"

    # expired, invalid, deleted, unknown, defective, refused keys
    "$SESSIONS" put old "{\"username\":\"u\",\"valid\":true,\"atime\":\"$(iso_utc '-31 min')\",\"ctime\":\"$(iso_utc '-1 hour')\"}" >/dev/null
    auth_request old
    [ "$STATUS" = 401 ] && [ "$BODY" = "Expired session" ] || fail "expired: $STATUS '$BODY'"
    "$SESSIONS" invalidate "$id" >/dev/null || fail "invalidate"
    rev0=$("$SESSIONS" show "$id")
    auth_request "$id"
    [ "$STATUS" = 401 ] && [ -z "$BODY" ] || fail "invalidated: $STATUS"
    sleep 0.3
    rev1=$("$SESSIONS" show "$id")
    [ "$rev0" = "$rev1" ] || fail "refused request changed the record"
    "$SESSIONS" delete "$id" >/dev/null || fail "delete"
    auth_request "$id"
    [ "$STATUS" = 401 ] && [ -z "$BODY" ] || fail "deleted: $STATUS"
    auth_request nobody
    [ "$STATUS" = 401 ] || fail "unknown"
    "$SESSIONS" put broken 'not json' >/dev/null
    auth_request broken
    [ "$STATUS" = 401 ] || fail "defective"
    "$SESSIONS" put fmt '{"username":"u","valid":"true"}' >/dev/null
    auth_request fmt
    grep -q '\[WARN\] \[vellgard\] - Incorrect format of valid or atime or ctime, expected (bool, ISO8601, ISO8601) got "true", null, null$' "$W/svc.out" || fail "format warning"
    grep -q '\[DEBUG\]' "$W/svc.out" && fail "debug line written"
    pass "accepted, refused and expired sessions"
}

case_long_key() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service
    local id long
    id=$("$SESSIONS" create alice) || fail "create"
    long=$(head -c 6000 /dev/zero | tr '\0' 'k')
    auth_request "$long"
    [ "$STATUS" = 401 ] || fail "long key: $STATUS"
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "live session after a long key: $STATUS"
    grep -q 'nats' "$W/svc.out" && fail "connection events after a long key: $(grep nats "$W/svc.out")"
    # The longest key whose lookup fits the server's 4096-byte line is looked up; one byte more
    # is refused unsent, and the shared connection stays up.
    local now at_bound record
    now=$(date -u +%Y-%m-%dT%H:%M:%S+00:00)
    record="{\"username\":\"bob\",\"valid\":true,\"atime\":\"$now\",\"ctime\":\"$now\"}"
    at_bound=$(head -c 3990 /dev/zero | tr '\0' 'b')
    "$SESSIONS" put "$at_bound" "$record" >/dev/null || fail "put at the bound"
    "$SESSIONS" put "${at_bound}b" "$record" >/dev/null || fail "put one over the bound"
    auth_request "$at_bound"
    [ "$STATUS" = 200 ] || fail "key of 3990 bytes: $STATUS"
    auth_request "${at_bound}b"
    [ "$STATUS" = 401 ] || fail "key of 3991 bytes: $STATUS"
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "live session after the bound: $STATUS"
    grep -q 'nats' "$W/svc.out" && fail "connection events after a long key: $(grep nats "$W/svc.out")"
    pass "long key refused before NATS, keys up to the server's line limit looked up"
}

case_nats_restart() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service
    local id t0 t1
    id=$("$SESSIONS" create alice) || fail "create"
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "before: $STATUS"
    stop_nats
    t0=$(date +%s)
    auth_request "$id"
    t1=$(date +%s)
    [ "$STATUS" = 401 ] || fail "while down: $STATUS"
    [ $((t1 - t0)) -le 6 ] || fail "refusal took $((t1 - t0)) s"
    kill -0 "$SVC_PID" || fail "service died"
    start_nats
    local i
    for i in $(seq 100); do
        auth_request "$id"
        [ "$STATUS" = 200 ] && break
        sleep 0.2
    done
    [ "$STATUS" = 200 ] || fail "not accepting after NATS came back"
    grep -q '\[nats\]' "$W/svc.out" || fail "no connection events logged"
    pass "NATS restart"
}

"case_$CASE"
