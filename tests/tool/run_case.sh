#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: one case of the operator's tool against real
# nats-servers (and the service where the case needs it), run inside `unshare -n` as root.
. "$(dirname "$0")/../blackbox/case.sh"
KEY='tool key'

FAIL_LOGS=(svc.out nats.log n1.log n2.log n3.log)

# expect_out WANT ARGS...: the tool succeeds and prints exactly WANT
expect_out() {
    local want=$1 out
    shift
    out=$("$SESSIONS" "$@" 2>"$W/tool.err") || fail "$*: $(cat "$W/tool.err")"
    [ "$out" = "$want" ] || fail "$*: printed [$out], not [$want]"
}

# retry TRIES(0.5 s) ARGS...: the tool until it succeeds (a young cluster may have no meta leader yet)
retry() {
    local i tries=$1
    shift
    for ((i = 0; i < tries; i++)); do
        "$SESSIONS" "$@" >"$W/retry.out" 2>"$W/retry.err" && { cat "$W/retry.out"; return 0; }
        sleep 0.5
    done
    fail "$*: $(cat "$W/retry.err")"
}

info_line() { "$SESSIONS" info | grep "^$1 " | cut -d' ' -f2; }

# One server: the age changes in place; three replicas are refused outside a cluster.
case_init_single() {
    start_nats
    expect_out "bucket sessions ready" init --max-age PT1H
    [ "$(info_line max_age)" = 3600s ] || fail "max age not set: $("$SESSIONS" info)"
    id=$("$SESSIONS" create alice) || fail create
    expect_out $'max_age 3600s -> 5400s\nbucket sessions ready' init --max-age PT1H30M
    expect_out "bucket sessions ready" init --max-age PT90M --replicas 1
    expect_out $'max_age 5400s -> none\nbucket sessions ready' init --max-age PT0S
    local out
    out=$("$SESSIONS" init --replicas 3 2>"$W/err") && fail "three replicas on one server: $out"
    [ -z "$out" ] || fail "printed a change that was refused: $out"
    grep -q '^error: cannot change the bucket (replicas 1 -> 3): ' "$W/err" || fail "refusal: $(cat "$W/err")"
    [ "$(info_line replicas)" = 1 ] || fail "replicas changed"
    "$SESSIONS" init --max-age P1X >/dev/null 2>&1
    [ $? = 2 ] || fail "a bad duration is not a usage error"
    "$SESSIONS" show "$id" >/dev/null || fail "session lost"
    pass "init changes the age in place and refuses three replicas on one server"
}

# Three nodes: 1 -> 3 -> 1 replicas with the sessions kept; more replicas than nodes refused.
case_init_cluster() {
    start_nodes
    retry 60 init --replicas 1 >/dev/null
    local ids=() i
    for i in 1 2 3; do ids+=("$("$SESSIONS" create "user-$i")") || fail create; done
    expect_out $'replicas 1 -> 3\nbucket sessions ready' init --replicas 3
    [ "$(info_line replicas)" = 3 ] || fail "not three replicas: $("$SESSIONS" info)"
    [ "$(info_line read_path)" = leader ] || fail "read path: $("$SESSIONS" info)"
    for i in 0 1 2; do
        "$SESSIONS" --server nats://127.0.0.1:4224 show "${ids[$i]}" >/dev/null || fail "session $i lost"
    done
    expect_out $'replicas 3 -> 1\nmax_age none -> 3600s\nbucket sessions ready' init --replicas 1 --max-age PT1H
    [ "$(info_line replicas)" = 1 ] || fail "not one replica"
    "$SESSIONS" init --replicas 5 >/dev/null 2>"$W/err" && fail "five replicas on three nodes"
    grep -q '^error: cannot change the bucket (replicas 1 -> 5): ' "$W/err" || fail "refusal: $(cat "$W/err")"
    [ "$(info_line replicas)" = 1 ] || fail "replicas changed"
    for i in 0 1 2; do "$SESSIONS" show "${ids[$i]}" >/dev/null || fail "session $i lost"; done
    pass "init moves a bucket from one to three replicas and back in a cluster"
}

# A short age: the idle key disappears, the key the service keeps accepting stays.
case_max_age() {
    start_nats
    expect_out "bucket sessions ready" init --max-age PT3S
    write_config PT30M PT8H "$KEY"
    start_service
    local idle kept i gone=
    idle=$("$SESSIONS" create idle) || fail create
    kept=$("$SESSIONS" create kept) || fail create
    for ((i = 0; i < 300; i++)); do
        auth_request "$kept"
        [ "$STATUS" = 200 ] || fail "kept session refused after $i requests: $STATUS"
        "$SESSIONS" show "$idle" >/dev/null 2>&1 || { gone=1; break; }
        sleep 0.1
    done
    [ -n "$gone" ] || fail "the idle key did not disappear"
    "$SESSIONS" show "$kept" >/dev/null || fail "the kept key disappeared"
    auth_request "$kept"
    [ "$STATUS" = 200 ] || fail "kept session: $STATUS"
    pass "max age: the idle key disappeared, the one in use stayed"
}

# record ATIME CTIME VALID
record() { printf '{"atime":"%s","ctime":"%s","username":"u","valid":%s}' "$1" "$2" "$3"; }

case_prune() {
    start_nats
    "$SESSIONS" init >/dev/null || fail init
    write_config PT30M PT8H "$KEY"
    local now hour_ago long_ago k
    now=$(iso_utc now)
    hour_ago=$(iso_utc '1 hour ago')
    long_ago=$(iso_utc '9 hours ago')
    # key:value, and whether prune keeps it
    "$SESSIONS" put live "$(record "$now" "$now" true)" || fail put
    "$SESSIONS" put invalid "$(record "$now" "$now" false)" || fail put
    "$SESSIONS" put idle "$(record "$hour_ago" "$hour_ago" true)" || fail put
    "$SESSIONS" put absolute "$(record "$now" "$long_ago" true)" || fail put
    "$SESSIONS" put malformed "$(record "$now" "$now" '"yes"')" || fail put
    "$SESSIONS" put text "not json" || fail put
    "$SESSIONS" put gone "$(record "$now" "$now" false)" || fail put
    "$SESSIONS" delete gone >/dev/null || fail delete
    expect_out "would delete invalid=1 expired=2 malformed=1 not_json=1 kept=1 changed=0" prune --config "$W/config.yml" --dry-run
    [ "$("$SESSIONS" list | wc -l)" = 6 ] || fail "dry run deleted: $("$SESSIONS" list)"
    expect_out "deleted invalid=1 expired=2 malformed=1 not_json=1 kept=1 changed=0" prune --config "$W/config.yml"
    [ "$("$SESSIONS" list | cut -f1)" = live ] || fail "left: $("$SESSIONS" list)"
    for k in invalid idle absolute malformed text; do
        "$SESSIONS" show "$k" >/dev/null 2>&1 && fail "$k kept"
    done

    # A key written between prune's read and its delete is left. A plain client sees prune's read
    # request for the key and rewrites the key at once; the race is tried until the write lands
    # first (usually the first time).
    local try out
    for ((try = 0; try < 20; try++)); do
        "$SESSIONS" put raced "$(record "$hour_ago" "$hour_ago" true)" || fail put
        # A file of its own each try: the child truncates its file only once it runs, so a shared
        # file could still show the last try's "ready" and let prune run before the subscription.
        "$PY" - raced "$(record "$now" "$now" true)" >"$W/observer.$try" 2>&1 <<'EOF' &
import socket, sys
key, value = sys.argv[1], sys.argv[2].encode()
s = socket.create_connection(("127.0.0.1", 4222))
s.settimeout(30)
s.sendall(b'CONNECT {"verbose":false}\r\nSUB $JS.API.STREAM.MSG.GET.KV_sessions 1\r\nPING\r\n')
data = b""
while b"PONG" not in data:
    data += s.recv(4096)
print("ready", flush=True)
data = b""
while ('"$KV.sessions.%s"' % key).encode() not in data:
    data += s.recv(4096)
s.sendall(b"PUB $KV.sessions.%s %d\r\n%s\r\nPING\r\n" % (key.encode(), len(value), value))
data = b""
while b"PONG" not in data:
    data += s.recv(4096)
EOF
        local observer=$! i
        PIDS+=("$observer")
        for ((i = 0; i < 300; i++)); do grep -q ready "$W/observer.$try" && break; sleep 0.1; done
        grep -q ready "$W/observer.$try" || fail "the observer did not subscribe: $(cat "$W/observer.$try")"
        out=$("$SESSIONS" prune --config "$W/config.yml") || fail "prune: $out"
        wait "$observer"
        [ "$out" = "deleted invalid=0 expired=0 malformed=0 not_json=0 kept=1 changed=1" ] && break
        [ "$out" = "deleted invalid=0 expired=1 malformed=0 not_json=0 kept=1 changed=0" ] || fail "prune with a writer: $out"
    done
    [ "$try" -lt 20 ] || fail "the write never landed between the read and the delete"
    "$SESSIONS" show raced | grep -q "\"atime\":\"$now\"" || fail "the rewritten key was deleted"
    echo "  rewritten key left on try $((try + 1))"
    pass "prune deletes what the service refuses, counts by reason, leaves a key written meanwhile"
}

# Several users' sessions under load from the service; one user's are all revoked, no other's.
case_revoke_user() {
    start_nats
    "$SESSIONS" init >/dev/null || fail init
    write_config PT30M PT8H "$KEY"
    start_service
    "$PY" - "$W/sessions.jsonl" <<'EOF' || fail "sessions file"
import datetime, json, secrets, sys
now = datetime.datetime.now(datetime.timezone.utc).isoformat()
with open(sys.argv[1], "w") as f:
    for i in range(300):
        record = {"atime": now, "ctime": now, "username": "user-%d" % (i % 5), "valid": True}
        f.write(json.dumps({"key": secrets.token_urlsafe(16), "value": json.dumps(record)}) + "\n")
EOF
    expect_out "imported 300 kept 0" import "$W/sessions.jsonl"
    # requests for every session, over and over, until stopped
    "$PY" - "$W/sessions.jsonl" "$W/stop" >"$W/load.out" 2>&1 <<'EOF' &
import http.client, json, os, sys
keys = [json.loads(line)["key"] for line in open(sys.argv[1])]
n = 0
while not os.path.exists(sys.argv[2]):
    c = http.client.HTTPConnection("127.0.0.1", 3000, timeout=10)
    for k in keys:
        c.request("GET", "/", headers={"Cookie": "taliro-pmx-session=" + k})
        c.getresponse().read()
        n += 1
    c.close()
print(n)
EOF
    local load=$!
    PIDS+=("$load")
    # sessions of the user created while the revocation runs
    ( for i in 1 2 3 4 5; do "$SESSIONS" create user-1 >>"$W/late" || exit 1; sleep 0.2; done ) &
    local late=$! first second
    first=$("$SESSIONS" revoke-user user-1) || fail "revoke-user: $first"
    wait "$late" || fail "late creations"
    # those the first run did not catch (created after its last pass), and no session twice
    second=$("$SESSIONS" revoke-user user-1) || fail "revoke-user: $second"
    touch "$W/stop"
    wait "$load" || fail "load: $(cat "$W/load.out")"
    echo "  $first, then $second; $(cat "$W/load.out") requests meanwhile"
    first=${first#invalidated }
    second=${second#invalidated }
    [ $((${first% sessions} + ${second% sessions})) = 65 ] || fail "not 65 sessions invalidated once each"
    [ "${first% sessions}" -ge 60 ] || fail "first run: $first"
    sed 's/^/{"key":"/; s/$/","value":"{\\"username\\":\\"user-1\\"}"}/' "$W/late" >>"$W/sessions.jsonl"
    "$PY" - "$W/sessions.jsonl" <<'EOF' || fail "after the revocation"
import http.client, json, subprocess, sys
sessions = [json.loads(line) for line in open(sys.argv[1])]
c = http.client.HTTPConnection("127.0.0.1", 3000, timeout=10)
for s in sessions:
    user = json.loads(s["value"])["username"]
    c.request("GET", "/", headers={"Cookie": "taliro-pmx-session=" + s["key"]})
    answer = c.getresponse()
    answer.read()
    status = answer.status
    assert status == (401 if user == "user-1" else 200), (user, status)
EOF
    pass "revoke-user: every session of the user refused, no other user's touched"
}

# export, then import into an empty bucket: the same bytes; import leaves newer keys unless --force.
case_backup() {
    start_nats
    "$SESSIONS" init >/dev/null || fail init
    local a b
    a=$("$SESSIONS" create "Zoë \"the\" admin") || fail create
    b=$("$SESSIONS" create bob) || fail create
    "$SESSIONS" put spaced ' { "username" : "x" ,"valid":true } ' || fail put
    "$SESSIONS" put binary $'\xff\xfe\ttab\\' || fail put
    "$SESSIONS" put gone x && "$SESSIONS" delete gone >/dev/null || fail delete
    "$SESSIONS" export >"$W/backup.jsonl" || fail export
    [ "$(wc -l <"$W/backup.jsonl")" = 4 ] || fail "export: $(cat "$W/backup.jsonl")"
    grep -q '"value_base64"' "$W/backup.jsonl" || fail "bytes that are not UTF-8 not in base64"
    # restored into a new server
    stop_nats
    rm -rf "$W/js"
    start_nats
    "$SESSIONS" init >/dev/null || fail init
    expect_out "imported 4 kept 0" import "$W/backup.jsonl"
    "$SESSIONS" export >"$W/again.jsonl" || fail export
    [ "$(sort "$W/backup.jsonl")" = "$(sort "$W/again.jsonl")" ] || fail "values differ: $(diff "$W/backup.jsonl" "$W/again.jsonl")"
    # show prints the stored bytes escaped; the export above holds them as they are.
    [ "$("$SESSIONS" show binary)" = '\xff\xfe\ttab\' ] || fail "binary value: $("$SESSIONS" show binary | od -c)"
    # newer keys stay unless --force
    "$SESSIONS" invalidate "$a" >/dev/null || fail invalidate
    local newer
    newer=$("$SESSIONS" show "$a")
    "$SESSIONS" delete "$b" >/dev/null || fail delete
    expect_out "imported 1 kept 3" import "$W/backup.jsonl"
    [ "$("$SESSIONS" show "$a")" = "$newer" ] || fail "import overwrote a newer key"
    "$SESSIONS" show "$b" >/dev/null || fail "a deleted key was not restored"
    expect_out "imported 4 kept 0" import --force "$W/backup.jsonl"
    "$SESSIONS" show "$a" | grep -q '"valid":true' || fail "--force did not overwrite"
    printf '{"key":"bad key","value":"x"}\n' >"$W/bad.jsonl"
    "$SESSIONS" import "$W/bad.jsonl" >/dev/null 2>"$W/err" && fail "a bad key imported"
    grep -q '^error: cannot import line 1: invalid session id$' "$W/err" || fail "bad line: $(cat "$W/err")"
    # A bad line anywhere stores nothing, not even the good lines before it.
    { printf '{"key":"early1","value":"a"}\n{"key":"early2","value":"b"}\n'; printf '{"key":"late","val":"x"}\n'; } >"$W/bad.jsonl"
    "$SESSIONS" import "$W/bad.jsonl" >/dev/null 2>"$W/err" && fail "a file with a bad line imported"
    grep -q '^error: cannot import line 3: no "value"$' "$W/err" || fail "bad third line: $(cat "$W/err")"
    "$SESSIONS" show early1 >/dev/null 2>&1 && fail "a line before the bad one was stored"
    "$SESSIONS" import /dev/null >/dev/null 2>"$W/err" && fail "a device imported"
    grep -q '^error: cannot import /dev/null: not a regular file$' "$W/err" || fail "a device: $(cat "$W/err")"
    pass "export and import: byte-identical values, newer keys kept unless --force"
}

# A user name that holds tabs, a newline and escape codes: list still prints one row of four
# columns per session, and neither list nor show sends a control character to the terminal.
case_forged_row() {
    start_nats
    "$SESSIONS" init >/dev/null || fail init
    local id forged out
    forged=$'eve\ttrue\t2027-01-01T00:00:00+00:00\nADMINSESSIONxxxxxxxxx\tadmin\ttrue\t-\e[2J\e]0;x\a\xc2\x9b'
    id=$("$SESSIONS" create "$forged") || fail create
    out=$("$SESSIONS" list) || fail list
    [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "list printed more than one row: $out"
    [ "$(printf '%s\n' "$out" | awk -F'\t' '{print NF}')" = 4 ] || fail "list row without four columns: $out"
    [ "$(cut -f1,2 <<<"$out")" = "$id"$'\t''eve\ttrue\t2027-01-01T00:00:00+00:00\nADMINSESSIONxxxxxxxxx\tadmin\ttrue\t-\x1b[2J\x1b]0;x\x07\xc2\x9b' ] ||
        fail "list: $out"
    out=$("$SESSIONS" show "$id") || fail show
    LC_ALL=C grep -q $'[\x01-\x1f\x7f]' <<<"$out" && fail "show printed a control character: $out"
    grep -qF '"username":"eve\ttrue\t2027-01-01T00:00:00+00:00\nADMIN' <<<"$out" || fail "show: $out"
    grep -qF '\u001b]0;x\u0007\xc2\x9b"' <<<"$out" || fail "show: $out"
    "$SESSIONS" list --json | jq -e --arg u "$forged" '.username == $u' >/dev/null || fail "list --json lost the name"
    pass "list and show print record text escaped: no forged row, no escape sequence"
}

# The service's NATS user of deploy/nats-server.conf (without TLS here) runs the operator's
# commands: refused by the server, reported as such in well under a second.
case_permission() {
    "$PY" - "$HERE/../../deploy/nats-server.conf" "$W/nats.conf" "$W/js" <<'EOF' || fail "config"
import re, sys
text = open(sys.argv[1]).read()
text = re.sub(r'^include .*$', 'SERVICE_PASSWORD: "svc-pw"\nSESSION_PASSWORD: "mgr-pw"\nADMIN_PASSWORD: "admin-pw"', text, flags=re.M)
text = re.sub(r'^tls \{.*?^\}\n', '', text, flags=re.M | re.S)
text = re.sub(r'^listen: .*$', 'listen: 127.0.0.1:4222', text, flags=re.M)
text = re.sub(r'store_dir: ".*?"', 'store_dir: "%s"' % sys.argv[3], text)
open(sys.argv[2], 'w').write(text)
EOF
    nats-server -c "$W/nats.conf" >>"$W/nats.log" 2>&1 &
    PIDS+=($!)
    wait_port 4222 100 || fail "nats-server did not start"
    NATS_USER=admin NATS_PASSWORD=admin-pw "$SESSIONS" init >/dev/null || fail "admin init"
    local args t0 t1 ms
    for args in "list" "init --max-age PT1H" "export"; do
        t0=$(date +%s%N)
        # shellcheck disable=SC2086
        NATS_USER=vellgard NATS_PASSWORD=svc-pw "$SESSIONS" $args >/dev/null 2>"$W/err" && fail "$args allowed"
        t1=$(date +%s%N)
        ms=$(((t1 - t0) / 1000000))
        # The service's user may neither ask the JetStream API for these nor read the tool's replies.
        grep -Eq '^error: permission denied: .*Permissions Violation for (Publish to "\$JS\.API\.|Subscription to "_INBOX\.vellgard_session\.)' "$W/err" ||
            fail "$args: $(cat "$W/err")"
        [ "$ms" -lt 1000 ] || fail "$args: refused after $ms ms"
        echo "  $args: $(cat "$W/err") ($ms ms)"
    done
    pass "permission refusals reported as such within a second"
}

# A user NKey made by the tool logs the tool in.
case_nkey() {
    local keys seed public
    keys=$("$SESSIONS" nkey) || fail nkey
    seed=$(sed -n 1p <<<"$keys")
    public=$(sed -n 2p <<<"$keys")
    [[ $seed =~ ^SU[A-Z2-7]{56}$ && $public =~ ^U[A-Z2-7]{55}$ ]] || fail "nkey printed: $keys"
    [ "$("$SESSIONS" nkey | head -1)" != "$seed" ] || fail "the same seed twice"
    printf 'authorization { users: [ { nkey: %s } ] }\n' "$public" >"$W/nats.conf"
    start_nats -c "$W/nats.conf"
    "$SESSIONS" init >/dev/null 2>&1 && fail "connected without the key"
    (umask 077 && printf '%s\n' "$seed" >"$W/user.nk")
    NATS_NKEY=$W/user.nk "$SESSIONS" init >/dev/null || fail "the new key was refused"
    pass "nkey: a new seed and public key that the server accepts"
}

"case_$CASE"
