#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: the session cache (VELLGARD_SESSION_CACHE) of the real
# binaries, run inside `unshare -n` (see tests/blackbox/lib.sh).
. "$(dirname "$0")/../blackbox/case.sh"
KEY='key of the session cache cases'

# metric_is NAME{LABELS} OP VALUE: whether the series compares so ([ -ge ], [ = ] ...).
metric_is() { [ "$(metric "$1")" "$2" "$3" ]; }

# The subjects the service's connection is subscribed to, from the server's monitoring port.
service_subscriptions() {
    curl -s -m 10 'http://127.0.0.1:8222/connz?subs=1' |
        python3 -c 'import json, sys
for c in json.load(sys.stdin).get("connections", []):
    for s in c.get("subscriptions_list", []):
        if s.startswith("_INBOX.vellgard."): print(s)'
}

# purge ID: a purge marker, as a bucket client writes it (the tool has no such command); fails
# unless the stream acknowledges it.
purge() {
    python3 - "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", 4222), timeout=10)
f = s.makefile("rb")
f.readline()  # INFO
header = b"NATS/1.0\r\nKV-Operation: PURGE\r\nNats-Rollup: sub\r\n\r\n"
s.sendall(b'CONNECT {"verbose":false,"headers":true,"protocol":1}\r\nSUB _INBOX.purge 1\r\n'
          + b"HPUB $KV.sessions." + sys.argv[1].encode() + b" _INBOX.purge %d %d\r\n" % (len(header), len(header))
          + header + b"\r\n")
while True:
    line = f.readline()
    if not line:
        sys.exit(1)
    if line.startswith(b"PING"):
        s.sendall(b"PONG\r\n")
    elif line.startswith(b"MSG") or line.startswith(b"HMSG"):
        size = int(line.split()[-1])
        body = f.read(size + 2)[:size]
        sys.exit(0 if b'"seq"' in body and b"error" not in body else 1)
PY
}

# ask_until ID TRIES CHECK...: asks for the session until CHECK holds after an answer, TRIES
# times 0.1 s at most; then the status of CHECK.
ask_until() {
    local id=$1 tries=$2 i
    shift 2
    for ((i = 0; i < tries; i++)); do
        auth_request "$id"
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# until_status ID STATUS: asks until the answer is STATUS (10 s at most).
status_is() { [ "$STATUS" = "$1" ]; }
until_status() { ask_until "$1" 100 status_is "$2" || fail "$1: still $STATUS, expected $2"; }

case_bad_values() {
    write_config PT30M PT8H "$KEY"
    local value
    for value in 64MB 0 1 63KiB 2048GiB -1MiB 1.5MiB MiB 'x'; do
        ends_after_print "Error: invalid VELLGARD_SESSION_CACHE \"$value\"

Caused by:
    expected a size from 64KiB to 1024GiB: a number of bytes, or of KiB, MiB or GiB" VELLGARD_SESSION_CACHE="$value"
    done
    pass "bad sizes end start-up with their report"
}

# With the cache: answered from it, revocations of every kind seen at once, the watch on the
# server; unset: no watch at all.
case_revocations() {
    start_nats -m 8222
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    VELLGARD_SESSION_CACHE=1MiB VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    service_subscriptions | grep -q '\.watch\.[0-9]*$' || fail "no watch subscription: $(service_subscriptions)"
    local kind id hits
    for kind in invalidate delete purge idle; do
        id=$("$SESSIONS" create alice) || fail "create"
        until_status "$id" 200
        hits=$(metric vellgard_session_cache_hits_total)
        auth_request "$id"
        [ "$STATUS" = 200 ] || fail "$kind: second request $STATUS"
        [ "$(metric vellgard_session_cache_hits_total)" -gt "$hits" ] || fail "$kind: not answered from the cache"
        case $kind in
        invalidate) "$SESSIONS" invalidate "$id" >/dev/null ;;
        delete) "$SESSIONS" delete "$id" >/dev/null ;;
        purge) purge "$id" || fail "purge" ;;
        idle) "$SESSIONS" put "$id" "{\"username\":\"alice\",\"valid\":true,\"atime\":\"$(iso_utc '-31 min')\",\"ctime\":\"$(iso_utc '-1 hour')\"}" >/dev/null ;;
        esac
        until_status "$id" 401
    done
    [ "$(metric 'vellgard_session_cache_resets_total{cause="gap"}')" = 0 ] || fail "a gap"
    [ -n "$(metric vellgard_session_cache_entries)" ] || fail "no entries series"
    [ -n "$(metric vellgard_session_watch_lag_seconds)" ] || fail "no lag series"
    grep -q 'Could not update session atime' "$W/svc.out" && fail "a refresh warning"
    kill "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null

    VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    id=$("$SESSIONS" create bob) || fail "create"
    until_status "$id" 200
    # (the ended process's connection may be listed a moment longer)
    local i
    for ((i = 0; i < 100; i++)); do
        service_subscriptions | grep -q '\.watch\.' || break
        sleep 0.1
    done
    service_subscriptions | grep -q . || fail "unset: the service's connection not listed"
    service_subscriptions | grep -q '\.watch\.' && fail "unset: a watch"
    curl -s -m 10 http://127.0.0.1:9464/metrics | grep -q session_cache && fail "unset: cache series"
    pass "cache: every kind of revocation refused once the watch delivered it; unset: no watch"
}

# A paused server past the window: the cache is emptied and lookups go to the store (and fail
# there, 401); once it is back the cache serves again.
case_paused() {
    start_nats -m 8222
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    VELLGARD_SESSION_CACHE=1MiB VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    until_status "$id" 200
    auth_request "$id"
    [ "$(metric vellgard_session_cache_entries)" -ge 1 ] || fail "not cached"
    kill -STOP "$NATS_PID"
    # (a request looks at the watch's health)
    ask_until "$id" 100 metric_is vellgard_session_cache_entries = 0 || fail "the cache was not emptied"
    auth_request "$id"
    [ "$STATUS" = 401 ] || fail "served without a store: $STATUS"
    kill -CONT "$NATS_PID"
    until_status "$id" 200
    ask_until "$id" 100 metric_is vellgard_session_cache_entries -ge 1 || fail "not cached again"
    pass "paused server: the cache emptied, the store asked; cached again once back"
}

# A three-node cluster with the bucket on all three; the service talks to a node that does not
# lead the stream. The leader paused: the watch falls silent, the cache is emptied, and a session
# revoked meanwhile (through the new leader) is refused; once the old leader is back the cache
# serves again.
case_cluster_leader_paused() {
    local i n leader
    start_cluster
    wait_leader
    leader=$LEADER
    local other port
    for other in n1 n2 n3; do [ "$other" != "$leader" ] && break; done
    port=$((4221 + ${other#n}))
    write_config PT30M PT8H "$KEY"
    NATS_URL=nats://127.0.0.1:$port VELLGARD_SESSION_CACHE=1MiB VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    local id
    id=$("$SESSIONS" --server nats://127.0.0.1:$port create alice) || fail "create"
    until_status "$id" 200
    ask_until "$id" 100 metric_is vellgard_session_cache_hits_total -ge 1 || fail "never answered from the cache"

    eval "kill -STOP \$NODE${leader#n}"
    ask_until "$id" 100 metric_is vellgard_session_cache_entries = 0 ||
        fail "the cache was not emptied with the leader paused"
    # Revoked through the cluster once it has a new leader.
    for ((i = 0; i < 100; i++)); do
        "$SESSIONS" --server nats://127.0.0.1:$port invalidate "$id" >/dev/null 2>&1 && break
        sleep 0.2
    done
    [ "$i" -lt 100 ] || fail "could not invalidate without the old leader"
    until_status "$id" 401
    eval "kill -CONT \$NODE${leader#n}"
    local fresh
    fresh=$("$SESSIONS" --server nats://127.0.0.1:$port create bob) || fail "create after"
    until_status "$fresh" 200
    ask_until "$fresh" 200 metric_is vellgard_session_cache_entries -ge 1 || fail "not cached again"
    auth_request "$id"
    [ "$STATUS" = 401 ] || fail "the revoked session accepted again: $STATUS"
    pass "cluster: leader $leader paused, the cache emptied, the revocation refused; cached again after"
}

# The stream leader killed (SIGKILL) under a load of checks, with the cache and the refresh
# interval; the service talks to a follower and the sessions are revoked through the third node,
# before the kill and while the cluster elects a new leader. No request sent after a
# revocation's acknowledgement is accepted.
case_cluster_leader_kill() {
    local i n leader
    start_cluster
    wait_leader
    leader=$LEADER
    local service= writer= pid
    for n in n1 n2 n3; do
        [ "$n" = "$leader" ] && continue
        if [ -z "$service" ]; then service=$n; else writer=$n; fi
    done
    eval "pid=\$NODE${leader#n}"
    write_config PT30M PT8H "$KEY"
    NATS_URL=nats://127.0.0.1:$((4221 + ${service#n})) VELLGARD_SESSION_CACHE=1MiB \
        VELLGARD_REFRESH_INTERVAL=PT1S VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    local probe
    probe=$("$SESSIONS" --server nats://127.0.0.1:$((4221 + ${service#n})) create probe) || fail "create"
    ask_until "$probe" 100 metric_is vellgard_session_cache_hits_total -ge 1 || fail "never answered from the cache"
    local out rc
    out=$(timeout 90 python3 "$HERE/leader_kill_revoke.py" $((4221 + ${writer#n})) "$pid" 4 8 4 2>&1)
    rc=$?
    wait "$pid" 2>/dev/null
    echo "  leader $leader killed, the service on $service, revocations through $writer: $out"
    [ "$rc" = 0 ] || fail "revoked sessions accepted, or the client failed (above)"
    grep -q 'revoked:200=' <<<"$out" && fail "a revoked session accepted"
    echo "  cache resets: $(curl -s -m 10 http://127.0.0.1:9464/metrics | awk '$1 ~ /^vellgard_session_cache_resets_total/ && $2 > 0 { printf "%s ", $0 }')"
    until_status "$probe" 200
    kill -0 "$SVC_PID" || fail "service died"
    pass "cluster: leader $leader killed under load, no session accepted after its revocation's acknowledgement"
}

# A network partition between the service's node and the stream leader. Nodes 2 and 3 run in a
# network namespace of this case's own, joined to this one (node 1 and the service) by a veth
# pair; with the stream led from the other side, the link goes down. Node 1 keeps sending the
# watch's heartbeats while it sees no more writes, so the cache is emptied once the leader has
# not answered the probes for the window; a session revoked on the other side meanwhile is
# refused from then on.
case_cluster_partitioned() {
    local hold i
    unshare -n sleep 600 &
    hold=$!
    PIDS+=("$hold")
    for ((i = 0; i < 50; i++)); do
        [ "$(readlink /proc/$hold/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
        sleep 0.1
    done
    inside() { nsenter -t "$hold" -n "$@"; }
    ip link add vg-near type veth peer name vg-far || fail "veth"
    ip link set vg-far netns "$hold" || fail "veth into the namespace"
    ip addr add 10.222.0.1/24 dev vg-near
    ip link set vg-near up
    inside ip link set lo up
    inside ip addr add 10.222.0.2/24 dev vg-far
    inside ip link set vg-far up
    local n addr
    for n in 1 2 3; do
        addr=10.222.0.2
        [ "$n" = 1 ] && addr=10.222.0.1
        mkdir -p "$W/js$n"
        cat >"$W/n$n.conf" <<CONF
server_name: n$n
listen: 127.0.0.1:$((4221 + n))
http: 127.0.0.1:$((8221 + n))
jetstream { store_dir: "$W/js$n" }
cluster {
  name: vellgard
  listen: $addr:$((6221 + n))
  routes: [nats-route://10.222.0.1:6222, nats-route://10.222.0.2:6223, nats-route://10.222.0.2:6224]
}
CONF
    done
    nats-server -c "$W/n1.conf" >>"$W/n1.log" 2>&1 &
    NODE1=$!
    PIDS+=("$NODE1")
    for n in 2 3; do
        inside nats-server -c "$W/n$n.conf" >>"$W/n$n.log" 2>&1 &
        PIDS+=($!)
    done
    wait_port 4222 100 || fail "node 1 did not start"
    cluster_bucket
    # The stream led from the other side: node 1 steps down until it does not lead.
    local leader= tries
    for ((tries = 0; tries < 8; tries++)); do
        for ((i = 0; i < 50; i++)); do
            leader=$("$SESSIONS" info 2>/dev/null | awk '$1 == "stream_leader" { print $2 }')
            case $leader in n1 | n2 | n3) break ;; esac
            sleep 0.2
        done
        [ "$leader" = n2 ] || [ "$leader" = n3 ] && break
        step_down 4222
        sleep 0.5
    done
    [ "$leader" = n2 ] || [ "$leader" = n3 ] || fail "the stream still led by $leader"
    write_config PT30M PT8H "$KEY"
    VELLGARD_SESSION_CACHE=1MiB VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    until_status "$id" 200
    ask_until "$id" 100 metric_is vellgard_session_cache_hits_total -ge 1 || fail "never answered from the cache"

    # One client asks for the session throughout (each answer with the time it was asked), while
    # the cache's entries are watched; once the cache is not vouched for, a request waits for the
    # store's time-out, so the answers alone do not show when the cache was emptied.
    local cut revoked emptied asker
    ip link set vg-near down
    cut=$(date +%s.%N)
    (while [ ! -e "$W/asked" ]; do
        t=$(date +%s.%N)
        auth_request "$id"
        echo "$t $STATUS"
        sleep 0.02
    done) >"$W/answers" &
    asker=$!
    PIDS+=("$asker")
    inside "$SESSIONS" --server nats://127.0.0.1:$((4221 + ${leader#n})) invalidate "$id" >/dev/null ||
        fail "no revocation on the leader's side"
    revoked=$(date +%s.%N)
    for ((i = 0; i < 200; i++)); do
        [ "$(metric vellgard_session_cache_entries)" = 0 ] && break
        sleep 0.05
    done
    emptied=$(date +%s.%N)
    [ "$(metric vellgard_session_cache_entries)" = 0 ] || fail "the cache was not emptied with the leader cut off"
    touch "$W/asked"
    wait "$asker"
    local late
    late=$(awk -v r="$revoked" -v c="$cut" '$1 >= r && $2 == 200 { n++; last = $1 - c } END { printf "%d, the last %.2f s after the cut", n, last }' "$W/answers")
    printf '  leader %s cut off from node 1: revoked %.2f s after the cut, the cache emptied %.2f s after it (resets so far: %s);' \
        "$leader" "$(echo "$revoked - $cut" | bc)" "$(echo "$emptied - $cut" | bc)" \
        "$(curl -s -m 10 http://127.0.0.1:9464/metrics | awk '$1 ~ /^vellgard_session_cache_resets_total/ && $2 > 0 { printf "%s ", $1 }')"
    echo " accepted after the revocation: $late"
    awk -v e="$emptied" '$1 >= e && $2 == 200 { bad = 1 } END { exit bad }' "$W/answers" ||
        fail "the revoked session accepted once the cache was emptied: $(cat "$W/answers")"
    for i in 1 2 3; do
        auth_request "$id"
        [ "$STATUS" = 401 ] || fail "the revoked session accepted after the cache was emptied: $STATUS"
    done
    ip link set vg-near up
    local healed fresh=
    healed=$(date +%s.%N)
    for ((i = 0; i < 100; i++)); do
        fresh=$("$SESSIONS" create bob 2>/dev/null) && break
        sleep 0.2
    done
    [ -n "$fresh" ] || fail "no session created once the link was back"
    until_status "$fresh" 200
    # (the cluster settles first: node 1 catches up, and the watch, made again, has to see the
    # leader's last write before it vouches for anything)
    local cached=0
    ask_until "$fresh" 600 metric_is vellgard_session_cache_entries -ge 1 || cached=$?
    printf '  cached again %.2f s after the link came back\n' "$(echo "$(date +%s.%N) - $healed" | bc)"
    [ "$cached" = 0 ] || fail "not cached again: $(curl -s -m 10 http://127.0.0.1:9464/metrics | grep -E '^vellgard_session_cache_resets_total' | tr '\n' ' ')"
    auth_request "$id"
    [ "$STATUS" = 401 ] || fail "the revoked session accepted again: $STATUS"
    pass "cluster: the service's node cut off from leader $leader, the cache emptied, the revocation refused; cached again after"
}

"case_$CASE"
