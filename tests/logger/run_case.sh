#!/usr/bin/env bash
# run_case.sh lines LOG_LINES | run_case.sh CASE VELLGARD VELLGARD_SESSION (inside `unshare -n`,
# as root): the json and journal log formats read back as a collector reads them.
CASE=$1
shift
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3

# check_json FILE [ALLOWED_LEVELS]: every line one JSON object with exactly time, level, target
# and message (or the configuration print), time RFC 3339 with milliseconds and offset.
check_json() {
    "$PY" - "$1" <<'PYEOF'
import json, re, sys
TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$")
with open(sys.argv[1], "rb") as f:
    raw = f.read()
assert raw.endswith(b"\n"), "output does not end with a line end"
for number, line in enumerate(raw.decode("utf-8").split("\n")[:-1], 1):
    record = json.loads(line)
    keys = set(record)
    assert keys in ({"time", "level", "target", "message"}, {"time", "level", "target", "message", "config"}), (number, keys)
    assert TIME.match(record["time"]), (number, record["time"])
    assert record["level"] in ("ERROR", "WARN", "INFO", "DEBUG", "TRACE"), (number, record["level"])
PYEOF
}

# check_journal FILE: every line starts with the priority of its level.
check_journal() {
    "$PY" - "$1" <<'PYEOF'
import re, sys
PRIORITY = {"ERROR": "<3>", "WARN": "<4>", "INFO": "<6>", "DEBUG": "<7>"}
level = None
for number, line in enumerate(open(sys.argv[1], encoding="utf-8", errors="replace").read().split("\n")[:-1], 1):
    m = re.match(r"^<(\d)>", line)
    assert m, (number, line)
    found = re.match(r"^<\d>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[([A-Z]+)\] ", line)
    if found:
        level = found.group(1)
        assert line.startswith(PRIORITY[level]), (number, line)
    else:  # a later line of the same record, or of the configuration print
        assert line.startswith(PRIORITY[level] if level else "<6>"), (number, line)
PYEOF
}

case_lines() {
    local W
    W=$(mktemp -d "${TMPDIR:-/tmp}/vellgard-log.XXXXXX")
    trap 'rm -rf "$W"' EXIT
    "$1" json >"$W/json" || { echo "FAIL: log_lines json"; exit 1; }
    check_json "$W/json" || { echo "FAIL: json lines"; exit 1; }
    # The messages come back as they were written, broken UTF-8 as U+FFFD.
    "$PY" - "$W/json" <<'PYEOF' || { echo "FAIL: json messages"; exit 1; }
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
expected = ["plain", "quote \" backslash \\ slash / tab \t newline \n end",
            "control \x01\x1f nul \0 del \x7f", "utf-8 \u00e9\u20ac\U0001F600 broken \ufffd\ufffd"]
assert [r["level"] for r in records] == [l for l in ("ERROR", "WARN", "INFO", "DEBUG") for _ in expected], records
assert [r["message"] for r in records] == expected * 4, [r["message"] for r in records]
assert all(r["target"] == "vellgard" and r["time"].split("T")[1].startswith(r["time"][11:19]) and ".042" in r["time"] for r in records)
PYEOF
    echo "ok: json lines parse, with every message as written"
    "$1" journal >"$W/journal" || { echo "FAIL: log_lines journal"; exit 1; }
    check_journal "$W/journal" || { echo "FAIL: journal prefixes"; exit 1; }
    [ "$(grep -c '^<3>.* \[ERROR\] ' "$W/journal")" = 4 ] && [ "$(grep -c '^<4>.* \[WARN\] ' "$W/journal")" = 4 ] \
        && [ "$(grep -c '^<6>.* \[INFO\] ' "$W/journal")" = 4 ] || { echo "FAIL: journal levels"; exit 1; }
    echo "ok: journal lines carry <3>, <4>, <6>, <7> by level, continuation lines too"
}

if [ "$CASE" = lines ]; then
    case_lines "$@"
    exit 0
fi

. "$HERE/../blackbox/lib.sh"
KEY='log key "with" quotes'

# The real service: the start-up, a warning and the NATS events in each format.
case_service() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    "$SESSIONS" put fmt '{"username":"u","valid":"true"}' >/dev/null || fail "put"
    local format
    for format in json journal; do
        VELLGARD_LOG_FORMAT=$format start_service
        auth_request fmt
        [ "$STATUS" = 401 ] || fail "$format: malformed record answered $STATUS"
        stop_nats
        wait_line "disconnected from the server"
        start_nats
        wait_line "reconnected to nats://localhost:4222"
        kill "$SVC_PID"
        wait "$SVC_PID" 2>/dev/null
        grep -qF "$KEY" "$W/svc.out" && fail "$format: the key appears in the output"
        [ -s "$W/svc.err" ] && fail "$format: standard error: $(cat "$W/svc.err")"
        if [ $format = json ]; then
            check_json "$W/svc.out" || fail "json output does not parse"
            "$PY" - "$W/svc.out" <<'PYEOF' || fail "json records"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
config = records[0]
assert config["message"] == "configuration" and config["level"] == "INFO", config
assert config["config"] == {"auth": {
    "idle_timeout": {"year": 0.0, "month": 0.0, "day": 0.0, "hour": 0.0, "minute": 30.0, "second": 0.0},
    "absolute_timeout": {"year": 0.0, "month": 0.0, "day": 0.0, "hour": 8.0, "minute": 0.0, "second": 0.0},
    "vexor_psk": "********"}}, config
seen = [(r["level"], r["target"], r["message"]) for r in records[1:]]
for wanted in [("INFO", "vellgard", "Connecting to NATS"),
               ("INFO", "vellgard", "Listening for Forward auth request on 0.0.0.0:3000"),
               ("WARN", "vellgard", 'Incorrect format of valid or atime or ctime, expected (bool, ISO8601, ISO8601) got "true", null, null'),
               ("INFO", "nats", "disconnected from the server"),
               ("INFO", "nats", "reconnected to nats://localhost:4222")]:
    assert wanted in seen, (wanted, seen)
PYEOF
        else
            check_journal "$W/svc.out" || fail "journal prefixes"
            grep -qx '<6>Config {' "$W/svc.out" && grep -qxF '<6>        vexor_psk: "********",' "$W/svc.out" \
                || fail "journal: configuration print"
            grep -q '^<4>.* \[WARN\] \[vellgard\] - Incorrect format of valid' "$W/svc.out" || fail "journal: warning"
            grep -q '^<6>.* \[INFO\] \[nats\] - disconnected from the server$' "$W/svc.out" || fail "journal: nats event"
        fi
        pass "$format: every line as a collector reads it"
    done
}

# VELLGARD_ACCESS_LOG=1: one line per decided request (target access) in each format, with the
# outcome, user, forwarded host and URI (its query masked) and the time; never the session id,
# the token, the query's values or the key. Without the variable: no such line.
case_access_log() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    local live bad id token format
    live=$("$SESSIONS" create 'al "ice"') || fail "create"
    "$SESSIONS" put badrecord '{"username":"bob","valid":false}' >/dev/null || fail "put"
    for format in unset console json journal; do
        if [ $format = unset ]; then
            start_service
        else
            VELLGARD_ACCESS_LOG=1 VELLGARD_LOG_FORMAT=$format start_service
        fi
        request -H 'X-Forwarded-Host: app.example.com'
        [ "$STATUS" = 401 ] || fail "$format: no cookie answered $STATUS"
        request -H "Cookie: taliro-pmx-session=$live" -H 'X-Forwarded-Host: app.example.com' \
            -H 'X-Forwarded-Uri: /inbox?code=s3cr3t-c0de&x=1'
        [ "$STATUS" = 200 ] || fail "$format: live session answered $STATUS"
        token=$(sed -n 's/^[Aa]uthorization: Vexor //p' <<<"$HEADERS")
        auth_request badrecord
        [ "$STATUS" = 401 ] || fail "$format: invalid session answered $STATUS"
        auth_request nosuchsession
        [ "$STATUS" = 401 ] || fail "$format: absent session answered $STATUS"
        if [ $format != unset ]; then wait_line "session_absent"; fi
        kill "$SVC_PID"
        wait "$SVC_PID" 2>/dev/null
        for secret in "$live" "$token" s3cr3t-c0de nosuchsession badrecord "$KEY"; do
            grep -qF -- "$secret" "$W/svc.out" && fail "$format: a secret in the output: $secret"
        done
        if [ $format = unset ]; then
            grep -q 'access' "$W/svc.out" && fail "unset: an access line: $(grep access "$W/svc.out")"
            pass "unset: no decision log"
            continue
        fi
        local lines
        case $format in
        console) lines=$(sed -n 's/^[0-9-]* [0-9:]* \[INFO\] \[access\] - //p' "$W/svc.out") ;;
        journal)
            check_journal "$W/svc.out" || fail "journal prefixes"
            lines=$(sed -n 's/^<6>[0-9-]* [0-9:]* \[INFO\] \[access\] - //p' "$W/svc.out") ;;
        json)
            check_json "$W/svc.out" || fail "json output does not parse"
            lines=$("$PY" -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["target"] == "access":
        assert r["level"] == "INFO", r
        print(r["message"])' "$W/svc.out") ;;
        esac
        [ "$(wc -l <<<"$lines")" = 4 ] || fail "$format: access lines: $lines"
        local want i=0
        for want in \
            '^outcome=no_cookie status=401 user=- host="app.example.com" uri=- session=- took_ms=[0-9]+\.[0-9]{3}$' \
            '^outcome=accepted status=200 user="al \\"ice\\"" host="app.example.com" uri="/inbox\?\*" session=\* took_ms=[0-9]+\.[0-9]{3}$' \
            '^outcome=invalid status=401 user="bob" host=- uri=- session=\* took_ms=[0-9]+\.[0-9]{3}$' \
            '^outcome=session_absent status=401 user=- host=- uri=- session=\* took_ms=[0-9]+\.[0-9]{3}$'; do
            i=$((i + 1))
            sed -n "${i}p" <<<"$lines" | grep -qE -- "$want" || fail "$format: line $i: $(sed -n "${i}p" <<<"$lines"), expected $want"
        done
        pass "$format: one decision line per request, no secret"
    done
}

wait_line() { # TEXT: waits (bounded) until the service has logged it
    local i
    for ((i = 0; i < 100; i++)); do
        grep -qF "$1" "$W/svc.out" && return 0
        sleep 0.1
    done
    fail "no line with: $1"
}

# A value that does not name a format: the configuration print (as on the console), then the
# report, status 1, nothing connected.
case_bad_value() {
    write_config PT30M PT8H "$KEY"
    local value rc
    for value in xml JSON ' json'; do
        VELLGARD_LOG_FORMAT=$value "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"
        rc=$?
        [ $rc = 1 ] || fail "'$value': exit $rc"
        [ "$(cat "$W/svc.err")" = "Error: invalid VELLGARD_LOG_FORMAT \"$value\": expected console, json or journal" ] \
            || fail "'$value': stderr $(cat "$W/svc.err")"
        [ "$(head -n 1 "$W/svc.out")" = "Config {" ] && [ "$(tail -n 1 "$W/svc.out")" = "}" ] \
            || fail "'$value': standard output $(cat "$W/svc.out")"
    done
    pass "bad values end start-up after the configuration print"
}

"case_$CASE"
