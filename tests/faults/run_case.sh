#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION [SOAK_SECONDS]: one fault case of the real binaries,
# run inside `unshare -n` as root.
. "$(dirname "$0")/../blackbox/case.sh"
SOAK_SECONDS=${3:-120}
# The plain-client race reproduction (cluster_revocation_race), named by CTest.
RACE_PROBE=${VELLGARD_RACE_PROBE:-}

KEY='fault key'
# Longest wait for a refusal while NATS is away: the 5-second request time-out, plus margin.
MAX_REFUSAL=7

FAIL_LOGS=(svc.out svc.err nats.log n1.log n2.log n3.log)

serve() { # starts NATS, the bucket and the service
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service
}

alive() { kill -0 "$SVC_PID" 2>/dev/null || fail "service died"; }

# accepted_within TRIES(0.2 s) ID: polls until the session is accepted; prints the seconds taken
accepted_within() {
    local i start=$(date +%s.%N)
    for ((i = 0; i < $1; i++)); do
        auth_request "$2"
        if [ "$STATUS" = 200 ]; then
            printf "  accepted again after %.2f s\n" "$(echo "$(date +%s.%N) - $start" | bc)"
            return 0
        fi
        sleep 0.2
    done
    return 1
}

# burst N ID: N requests at once; fails unless each is answered STATUS within MAX_REFUSAL s.
# With a fifth argument, a command run once every request has been sent.
burst_expect() { # N ID STATUS [COMMAND...]
    local n=$1 id=$2 want=$3
    shift 3
    rm -f "$W/burst"  # truncated only once the client has started: an old "sent" must not count
    "$PY" "$HERE/load.py" burst "$n" "$id" >"$W/burst" 2>"$W/burst.err" &
    local pid=$! i
    PIDS+=("$pid")
    for ((i = 0; i < 100; i++)); do
        grep -q '^sent$' "$W/burst" 2>/dev/null && break
        sleep 0.1
    done
    grep -q '^sent$' "$W/burst" || fail "burst not sent: $(cat "$W/burst.err")"
    [ $# -gt 0 ] && "$@"
    wait "$pid" || fail "burst client: $(cat "$W/burst.err")"
    local lines
    lines=$(grep -v '^sent$' "$W/burst")
    [ "$(grep -c . <<<"$lines")" = "$n" ] || fail "burst answers: $lines"
    grep -v "^$want " <<<"$lines" && fail "answers other than $want (above)"
    awk -v max="$MAX_REFUSAL" '$2 > max { bad = 1 } END { exit bad }' <<<"$lines" || fail "slow answers: $lines"
    echo "  $n answered $want, slowest $(sort -k2 -n <<<"$lines" | tail -n 1 | cut -d' ' -f2) s"
}

# record_check ID CTIME USER: the stored record parses and keeps its identity
record_check() {
    local text
    text=$("$SESSIONS" "${@:4}" show "$1") || fail "session $1 lost"
    "$PY" - "$text" "$2" "$3" <<'EOF' || fail "session $1 corrupted: $text"
import json, re, sys
r = json.loads(sys.argv[1])
assert set(r) == {"atime", "ctime", "username", "valid"}, r
assert r["ctime"] == sys.argv[2] and r["username"] == sys.argv[3] and r["valid"] is True, r
assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$", r["atime"]), r
EOF
}
ctime_of() { "$SESSIONS" "${@:2}" show "$1" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["ctime"])'; }

# live_sessions N: creates N sessions into ids and their ctimes into ctimes (caller's locals),
# and checks that the first is accepted.
live_sessions() {
    local i id
    for ((i = 0; i < $1; i++)); do
        id=$("$SESSIONS" create "user-$i") || fail "create"
        ids+=("$id")
        ctimes+=("$(ctime_of "$id")")
    done
    auth_request "${ids[0]}"
    [ "$STATUS" = 200 ] || fail "before: $STATUS"
}

# Requests waiting on a stalled server when it is killed are refused by the time-out; the
# server restarted on its storage serves the same sessions again, also under load.
case_inflight_kill() {
    serve
    local ids=() ctimes=() i id
    live_sessions 5

    kill -STOP "$NATS_PID"
    burst_expect 50 "${ids[0]}" 401 eval 'sleep 1; stop_nats'
    alive
    start_nats
    accepted_within 50 "${ids[0]}" || fail "not accepting after the restart"
    for i in 0 1 2 3 4; do
        auth_request "${ids[$i]}"
        [ "$STATUS" = 200 ] || fail "session $i after the restart: $STATUS"
    done

    # Killed and restarted under load: every request answered, none beyond the time-out.
    "$PY" "$HERE/load.py" loop 8 "${ids[@]}" >"$W/loop" 2>"$W/loop.err" &
    local load=$!
    PIDS+=("$load")
    sleep 2
    stop_nats
    sleep 2
    start_nats
    wait "$load" || fail "load client: $(cat "$W/loop.err")"
    echo "  under load: $(tr '\n' ' ' <"$W/loop")"
    grep -q '^0 ' "$W/loop" && fail "requests without an answer: $(cat "$W/loop")"
    grep -v -E '^(200|401|max) ' "$W/loop" && fail "unexpected statuses"
    grep -q '^200 ' "$W/loop" || fail "nothing accepted under load"
    awk -v max="$MAX_REFUSAL" '$1 == "max" && $2 > max { exit 1 }' "$W/loop" || fail "slow answer: $(cat "$W/loop")"
    alive
    accepted_within 50 "${ids[1]}" || fail "not accepting after the second restart"
    sleep 1  # refreshes in flight land
    for i in 0 1 2 3 4; do record_check "${ids[$i]}" "${ctimes[$i]}" "user-$i"; done
    pass "NATS killed with requests in flight, restarted on its storage"
}

# A server that stops answering: lookups fail closed at the time-out while requests that need
# no lookup are answered at once; serving resumes when the server does.
case_nats_stall() {
    serve
    local id ctime
    id=$("$SESSIONS" create alice) || fail "create"
    ctime=$(ctime_of "$id")
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "before: $STATUS"
    sleep 0.5
    kill -STOP "$NATS_PID"
    local t1 t2
    t1=$(curl -s -m 10 -o /dev/null -w '%{http_code} %{time_total}' http://127.0.0.1:3000/)
    t2=$(curl -s -m 10 -o /dev/null -w '%{http_code} %{time_total}' -H 'Cookie: taliro-pmx-session=a%20b' http://127.0.0.1:3000/)
    [ "${t1%% *}" = 401 ] || fail "no cookie while stalled: $t1"
    [ "${t2%% *}" = 401 ] || fail "refused key while stalled: $t2"
    echo "  requests without a lookup while stalled: ${t1#* } s, ${t2#* } s"
    burst_expect 20 "$id" 401
    alive
    # Clients that give up while their lookup waits: their connections are released by the
    # time-out, not kept.
    local fds start
    fds=$(ls "/proc/$SVC_PID/fd" | wc -l)
    start=$(date +%s.%N)
    "$PY" - "$id" <<'EOF' || fail "leaving clients"
import socket, sys
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", 3000))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nCookie: taliro-pmx-session=" + sys.argv[1].encode() + b"\r\n\r\n")
    s.close()
EOF
    local i
    for ((i = 0; i < 120; i++)); do
        [ "$(ls "/proc/$SVC_PID/fd" | wc -l)" -le $((fds + 5)) ] && break
        sleep 0.1
    done
    [ "$(ls "/proc/$SVC_PID/fd" | wc -l)" -le $((fds + 5)) ] || fail "descriptors kept: $fds -> $(ls "/proc/$SVC_PID/fd" | wc -l)"
    printf "  descriptors of 200 leaving clients released after %.1f s\n" "$(echo "$(date +%s.%N) - $start" | bc)"
    alive
    kill -CONT "$NATS_PID"
    accepted_within 50 "$id" || fail "not accepting after SIGCONT"
    burst_expect 20 "$id" 200
    sleep 1
    record_check "$id" "$ctime" alice
    pass "NATS stalled and resumed"
}

# wait_reconnected N: waits (20 s at most) until the service has logged its Nth reconnection
wait_reconnected() {
    local i
    for ((i = 0; i < 200; i++)); do
        [ "$(grep -c '\[nats\] - reconnected to ' "$W/svc.out")" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "reconnection $1 not logged"
}

# Under a paced load: a quick NATS restart costs no refusal; during a 10-second outage every
# lookup after the first second is refused at once (counted as a store failure), and sessions
# are accepted again from the reconnection on.
case_nats_outage() {
    local metrics=127.0.0.1:9464
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    VELLGARD_METRICS_ADDR=$metrics start_service
    local ids=() ctimes=()
    live_sessions 5
    now() { date +%s.%N; }

    "$PY" "$HERE/load.py" paced 22 100 "${ids[@]}" >"$W/paced" 2>"$W/paced.err" &
    local load=$!
    PIDS+=("$load")
    sleep 2
    echo "blip_kill $(now)" >>"$W/events"
    stop_nats
    start_nats
    echo "blip_up $(now)" >>"$W/events"
    wait_reconnected 1
    echo "blip_back $(now)" >>"$W/events"
    sleep 3
    echo "stop $(now)" >>"$W/events"
    stop_nats
    sleep 10
    echo "start $(now)" >>"$W/events"
    start_nats
    wait_reconnected 2
    echo "back $(now)" >>"$W/events"
    wait "$load" || fail "load client: $(cat "$W/paced.err")"
    alive
    "$PY" "$HERE/outage_check.py" "$W/events" "$W/paced" 1.0 || fail "answers across the outage"
    # Every answer counted and timed as before: each refusal of a live session is a store failure.
    local refused total scraped
    refused=$(awk '$3 == 401' "$W/paced" | wc -l)
    total=$(($(wc -l <"$W/paced") + 1))
    scraped=$(curl -s "http://$metrics/metrics")
    grep -qx "vellgard_auth_requests_total{outcome=\"store_failure\"} $refused" <<<"$scraped" ||
        fail "store failures counted: $(grep store_failure <<<"$scraped"), refused $refused"
    grep -qx "vellgard_store_lookup_duration_seconds_count $total" <<<"$scraped" ||
        fail "lookups timed: $(grep lookup_duration_seconds_count <<<"$scraped"), made $total"
    grep -E '\[(WARN|ERROR)\]' "$W/svc.out" | grep -v -E '\[WARN\] \[vellgard\] - Could not update session atime$' &&
        fail "unexpected log lines (above)"
    pass "NATS restarted quickly and stopped for 10 s under load"
}

# Three nodes with the bucket on all of them; the service knows only node 1 (port 4222) and
# learns the others from the cluster. Node 1 dies under load: the service moves on.
case_cluster_failover() {
    start_cluster
    local i leader
    leader=$(stream_leader)
    [ "${leader%% *}" = 3 ] || fail "bucket not on three nodes: $leader"
    # The harder loss is that of the stream's leader, through which every write goes: ask the
    # leader to step down until node 1 leads (a few tries; the case still runs otherwise).
    for ((i = 0; i < 8; i++)); do
        [ "${leader#* }" = n1 ] && break
        step_down 4223
        local j
        for ((j = 0; j < 50; j++)); do
            sleep 0.2
            leader=$(stream_leader)
            case ${leader#* } in n1 | n2 | n3) break ;; esac
        done
    done
    echo "  stream leader: ${leader#* } (after $i step-downs)"
    write_config PT30M PT8H "$KEY"
    start_service

    local ids=() ctimes=() id
    live_sessions 20

    "$PY" "$HERE/load.py" loop 15 "${ids[@]}" >"$W/loop" 2>"$W/loop.err" &
    local load=$!
    PIDS+=("$load")
    sleep 3
    kill -9 "$NODE1"
    wait "$NODE1" 2>/dev/null
    local killed
    killed=$(date +%s.%N)
    accepted_within 100 "${ids[1]}" || fail "not accepting within 20 s of losing node 1"
    wait "$load" || fail "load client: $(cat "$W/loop.err")"
    echo "  under load: $(tr '\n' ' ' <"$W/loop")"
    grep -q '^0 ' "$W/loop" && fail "requests without an answer: $(cat "$W/loop")"
    grep -v -E '^(200|401|max) ' "$W/loop" && fail "unexpected statuses"
    awk -v max="$MAX_REFUSAL" '$1 == "max" && $2 > max { exit 1 }' "$W/loop" || fail "slow answer: $(cat "$W/loop")"
    alive
    grep -q '\[nats\] - reconnected to nats://127.0.0.1:422[34]$' "$W/svc.out" || fail "no reconnection to another node"
    # Writes go on through the new leader: an accepted request moves atime again. How soon the
    # cluster elects one depends on the machine's load, so keep asking (up to 30 s) until a
    # refresh lands; a read that fails meanwhile counts as no change.
    local before after deadline
    before=$("$SESSIONS" --server nats://127.0.0.1:4223 show "${ids[0]}")
    for i in $(seq 0 19); do
        auth_request "${ids[$i]}"
        [ "$STATUS" = 200 ] || fail "session $i after failover: $STATUS"
    done
    deadline=$(($(date +%s) + 30))
    for (( ; ; )); do
        after=$("$SESSIONS" --server nats://127.0.0.1:4223 show "${ids[0]}" 2>/dev/null) || after=$before
        [ "$after" != "$before" ] && break
        [ "$(date +%s)" -lt "$deadline" ] || break
        auth_request "${ids[0]}"
        [ "$STATUS" = 200 ] || fail "session 0 after failover: $STATUS"
        sleep 0.5
    done
    [ "$after" != "$before" ] || fail "no refresh lands within 30 s after failover: $after"
    echo "  a refresh landed $(echo "$(date +%s.%N) - $killed" | bc | cut -c1-5) s after the kill"
    for i in $(seq 0 19); do record_check "${ids[$i]}" "${ctimes[$i]}" "user-$i" --server nats://127.0.0.1:4223; done
    pass "failover from a dead cluster node, no session lost"
}

port_of() { echo $((4221 + ${1#n})); } # client port of node n1..n3

# ready_within STATUS SECONDS: /readyz of the metrics port answers STATUS within SECONDS; prints
# how long it took
ready_within() {
    local i got start=$(date +%s.%N)
    for ((i = 0; i < $2 * 5; i++)); do
        got=$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:9464/readyz")
        if [ "$got" = "$1" ]; then
            printf "  /readyz %s after %.2f s\n" "$1" "$(echo "$(date +%s.%N) - $start" | bc)"
            return 0
        fi
        sleep 0.2
    done
    fail "/readyz answers $got, expected $1"
}

# Two of three nodes down: the bucket has no majority, every lookup fails, and /readyz says 503
# so that a load balancer drains the instance (which then gets no requests: the readiness checks
# themselves probe the store). Both nodes back: 200 once a lookup succeeds, sessions accepted.
case_cluster_readiness() {
    start_cluster
    wait_leader
    write_config PT30M PT8H "$KEY"
    VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    local ids=() ctimes=()
    live_sessions 1
    ready_within 200 10
    kill -9 "$NODE2" "$NODE3"
    wait "$NODE2" "$NODE3" 2>/dev/null
    echo "  nodes 2 and 3 killed (stream leader was $LEADER)"
    # No request but the checks' own probes from here on.
    ready_within 503 45
    auth_request "${ids[0]}"
    [ "$STATUS" = 401 ] || fail "a session accepted without a majority: $STATUS"
    curl -s http://127.0.0.1:9464/metrics | grep -qx 'vellgard_store_lookups_failing 1' || fail "lookups not failing"
    start_node 2 4223
    start_node 3 4224
    echo "  nodes 2 and 3 started again"
    ready_within 200 60
    auth_request "${ids[0]}"
    [ "$STATUS" = 200 ] || fail "the session after the nodes' return: $STATUS"
    curl -s http://127.0.0.1:9464/metrics | grep -qx 'vellgard_store_lookups_failing 0' || fail "lookups still failing"
    alive
    pass "/readyz 503 with two nodes of three down, 200 once they are back"
}

# The stream leader killed (kill -9) under 200 requests a second, the service on another node
# with VELLGARD_STORE_SILENCE=PT1S:
# nobody answers lookups until a new leader is in place, so once nothing has answered for a
# second every lookup is refused at once, one probe at a time tests the store, and the first
# answer ends it. No request waits out the 5-second time-out; the refusals are counted.
case_cluster_leader_kill() {
    start_cluster
    wait_leader
    local other n pid
    for n in n1 n2 n3; do [ "$n" != "$LEADER" ] && { other=$n; break; }; done
    eval "pid=\$NODE${LEADER#n}"
    write_config PT30M PT8H "$KEY"
    NATS_URL=nats://127.0.0.1:$(port_of "$other") VELLGARD_STORE_SILENCE=PT1S start_service
    local ids=() ctimes=()
    live_sessions 20
    "$PY" "$HERE/load.py" paced 14 200 "${ids[@]}" >"$W/paced" 2>"$W/paced.err" &
    local load=$! killed
    PIDS+=("$load")
    sleep 3
    kill -9 "$pid"
    killed=$(date +%s.%N)
    wait "$pid" 2>/dev/null
    wait "$load" || fail "load client: $(cat "$W/paced.err")"
    echo "  stream leader $LEADER killed, the service on $other:"
    "$PY" "$HERE/leader_kill_check.py" "$W/paced" "$killed" 3.0 || fail "answers across the leader's loss"
    accepted_within 100 "${ids[0]}" || fail "not accepting within 20 s of the load's end"
    alive
    grep -E '\[(WARN|ERROR)\]' "$W/svc.out" | grep -v -E '\[WARN\] \[vellgard\] - Could not update session atime$' &&
        fail "unexpected log lines (above)"
    pass "the stream leader lost under load: refusals at once, none waited out the time-out"
}


# tokens OUT PATTERN: the "name=count" tokens of a client's line that match PATTERN
tokens() { tr ' ;' '\n\n' <<<"$1" | grep -E "$2"; }

# Each session invalidated through node 2 is asked for at once through the service on node 1:
# lookups of a replicated bucket go to the stream leader, never to a follower that has not yet
# applied the acknowledged write.
case_cluster_invalidate_at_once() {
    start_cluster
    wait_leader
    local info
    info=$("$SESSIONS" info) || fail "info"
    grep -qx 'replicas 3' <<<"$info" && grep -qx 'read_path leader' <<<"$info" || fail "info: $info"
    write_config PT30M PT8H "$KEY"
    start_service
    local live out
    live=$("$SESSIONS" create live) || fail "create"
    out=$(timeout 100 "$PY" "$HERE/cluster_client.py" invalidate-then-ask 4223 300 "$live" 2>&1) || fail "client: $out"
    echo "  stream leader $LEADER; $out"
    tokens "$out" '^invalidated:' | grep -v '^invalidated:401=' && fail "invalidated sessions not refused (above)"
    tokens "$out" '^live:' | grep -v '^live:200=' && fail "the live session not accepted throughout (above)"
    grep -q 'invalidated:401=300 live:200=300;' <<<"$out" || fail "answers missing: $out"
    grep -q 'lookups seen: direct 0, leader [1-9]' <<<"$out" || fail "lookups not (all) through the leader: $out"
    alive
    pass "invalidated through one node, refused at once through another"
}

# The same on a single-replica bucket in the same cluster: lookups keep the direct get.
case_cluster_single_replica() {
    start_cluster 1
    local info
    info=$("$SESSIONS" info) || fail "info"
    grep -qx 'replicas 1' <<<"$info" && grep -qx 'read_path direct' <<<"$info" || fail "info: $info"
    write_config PT30M PT8H "$KEY"
    start_service
    local live out
    live=$("$SESSIONS" create live) || fail "create"
    out=$(timeout 100 "$PY" "$HERE/cluster_client.py" invalidate-then-ask 4223 50 "$live" 2>&1) || fail "client: $out"
    echo "  $out"
    grep -q 'invalidated:401=50 live:200=50;' <<<"$out" || fail "answers: $out"
    grep -q 'lookups seen: direct [1-9][0-9]*, leader 0' <<<"$out" || fail "lookups not by direct get: $out"
    alive
    pass "a single-replica bucket in a cluster is read by direct get"
}

# A follower stopped (SIGSTOP) while sessions are invalidated through the leader (with
# vellgard-session, while they are being asked for), then resumed: the service on a healthy node
# never accepts an invalidated session and accepts the live ones while the follower is away.
# (Direct gets fail this: the stopped follower's share of them times out, and once resumed it
# answers from what it had applied before it stopped.) The returning node upsets the cluster's
# elections and the get-message API answers 503 for a few seconds: live sessions are refused
# meanwhile (fail closed), and accepted again once a leader is back.
case_cluster_follower_paused() {
    start_cluster
    wait_leader
    local follower n pid
    for n in n2 n3; do [ "$n" != "$LEADER" ] && { follower=$n; break; }; done
    eval "pid=\$NODE${follower#n}"
    write_config PT30M PT8H "$KEY"
    start_service
    local out
    out=$(timeout 110 "$PY" "$HERE/cluster_client.py" follower-pause "$(port_of "$LEADER")" "$pid" 8 6 "$SESSIONS" 2>&1) ||
        fail "client: $out"
    echo "  stream leader $LEADER, $follower stopped for 8 s: $out"
    tokens "$out" ':invalidated:|right-after-ack:' | grep -v ':401=' && fail "invalidated sessions not refused (above)"
    tokens "$out" '^paused:live:' | grep -v ':200=' && fail "live sessions not accepted while the follower was away (above)"
    local want
    for want in 'paused:right-after-ack:401=10' 'paused:live:200=' 'resumed:invalidated:401=' 'later:live:200=' \
        'lookups seen: direct 0, leader [1-9]'; do
        grep -q "$want" <<<"$out" || fail "missing $want: $out"
    done
    kill -0 "$pid" || fail "the follower died"
    alive
    pass "a follower stopped and resumed: no invalidated session accepted"
}

# The second race: a refresh conditional on the revision read, stored after an invalidation
# already acknowledged. First two plain clients (figures for 3 replicas and 1), then
# `vellgard-session invalidate` against a stream of accepted requests of the same session, which
# must stay refused once the tool has returned. The clients ask on while the tool writes, but hold
# once it has tried to write four times: then only the refreshes in flight race it, so it is never
# starved of its revision checks (it gives up after 20 lost ones) however fast they come.
case_cluster_revocation_race() {
    start_cluster
    wait_leader
    local out
    out=$(timeout 60 "$RACE_PROBE" nats://127.0.0.1:4222 nats://127.0.0.1:4223 300 2>&1) || fail "race probe: $out"
    echo "  plain clients (node 1 refreshes, node 2 invalidates; leader $LEADER):"
    sed 's/^/    /' <<<"$out"
    write_config PT30M PT8H "$KEY"
    start_service
    local round rounds=12 id before tally i writes=0 revived=0 conflicts=0 after=0 racing=0 raced=0 held=0
    for ((round = 1; round <= rounds; round++)); do
        id=$("$SESSIONS" create racer) || fail "create"
        before=$("$SESSIONS" show "$id")
        rm -f "$W/go" "$W/returned"
        "$PY" "$HERE/cluster_client.py" hammer 20 "$id" "$W/go" "$W/returned" 4 >"$W/hammer" 2>&1 &
        local load=$!
        PIDS+=("$load")
        for ((i = 0; i < 50; i++)); do # until refreshes land
            [ "$("$SESSIONS" show "$id")" != "$before" ] && break
            sleep 0.1
        done
        touch "$W/go"
        tally=$("$SESSIONS" --server nats://127.0.0.1:4223 invalidate "$id") || fail "invalidate: $tally"
        touch "$W/returned"
        wait "$load" || fail "hammer: $(cat "$W/hammer")"
        out=$(cat "$W/hammer")
        tokens "$out" '^after:' | grep -v '^after:401=' && fail "round $round: accepted after invalidate returned ($tally): $out"
        tokens "$out" '^after:401=' >/dev/null || fail "round $round: nothing asked after invalidate returned: $out"
        tokens "$out" '^before:200=' >/dev/null || fail "round $round: never accepted before: $out"
        auth_request "$id"
        [ "$STATUS" = 401 ] || fail "round $round: $STATUS at the end"
        [[ $tally =~ ^invalidated:\ writes=([0-9]+)\ revived=([0-9]+)\ conflicts=([0-9]+)\ revision=[0-9]+$ ]] ||
            fail "tally: $tally"
        writes=$((writes + BASH_REMATCH[1])) revived=$((revived + BASH_REMATCH[2]))
        conflicts=$((conflicts + BASH_REMATCH[3]))
        after=$((after + $(tokens "$out" '^after:401=' | cut -d= -f2)))
        raced=$((raced + $(tokens "$out" '^racing:200=' | cut -d= -f2 | grep . || echo 0)))
        racing=$((racing + $(tokens "$out" '^racing:' | cut -d= -f2 | paste -sd+ | grep . || echo 0)))
        held=$((held + $(tokens "$out" '^held=' | cut -d= -f2 | grep . || echo 0)))
    done
    echo "  vellgard-session invalidate under load, $rounds rounds: $writes writes, $revived revived, $conflicts conflicts;" \
        "$racing requests sent while it ran ($raced accepted; held in $held rounds), $after refused after it returned," \
        "none accepted"
    alive
    pass "revocation sticks against racing refreshes"
}

case_bad_http() {
    serve
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    "$PY" "$HERE/http_abuse.py" "$SVC_PID" "$id" || fail "bad input"
    alive
    grep -q '\[ERROR\] \[http\] - accept error: Too many open files$' "$W/svc.out" || fail "no accept error logged"
    grep '\[ERROR\]' "$W/svc.out" | grep -v 'accept error: Too many open files$' && fail "other errors logged (above)"
    pass "bad HTTP input"
}

# A refresh that the server refuses for want of permission: the server's error names the
# subject, whose last part is the session id; the log shows the subject without it.
case_permission_redaction() {
    cat >"$W/nats.conf" <<EOF
listen: 127.0.0.1:4222
jetstream { store_dir: "$W/js" }
authorization {
  users = [
    { user: admin, password: admin-pw }
    { user: svc, password: svc-pw, permissions: { publish: { deny: ["\$KV.sessions.>"] } } }
  ]
}
no_auth_user: svc
EOF
    nats-server -c "$W/nats.conf" >>"$W/nats.log" 2>&1 &
    NATS_PID=$!
    PIDS+=("$NATS_PID")
    wait_port 4222 100 || fail "nats-server did not start: $(tail -5 "$W/nats.log")"
    local admin=(--server nats://admin:admin-pw@127.0.0.1:4222) id i
    "$SESSIONS" "${admin[@]}" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service
    id=$("$SESSIONS" "${admin[@]}" create alice) || fail "create"
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "accepted: $STATUS"
    for ((i = 0; i < 100; i++)); do
        grep -q 'Permissions Violation' "$W/svc.out" && break
        sleep 0.1
    done
    grep -F '[ERROR] [nats] - error: Permissions Violation for Publish to "$KV.sessions.*"' "$W/svc.out" >/dev/null ||
        fail "no redacted permissions error logged"
    grep -F -e "$id" -e "${id:0:12}" "$W/svc.out" "$W/svc.err" && fail "the session id was logged (above)"
    alive
    pass "permission errors logged without the session id"
}

# Under a low descriptor limit, more clients than descriptors, each with a request begun: the
# service takes clients only up to a reserve below its limit, so that it reconnects to a restarted
# NATS server meanwhile.
case_descriptor_reserve() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    # Started with a soft limit below the hard one, which it raises.
    printf '#!/bin/sh\nulimit -Sn 128 && ulimit -Hn 256 && exec "%s" "$@"\n' "$VELLGARD" >"$W/limited"
    chmod +x "$W/limited"
    local real=$VELLGARD
    VELLGARD=$W/limited
    start_service
    VELLGARD=$real
    grep -q -E '^Max open files +256 +256 ' "/proc/$SVC_PID/limits" ||
        fail "soft limit not raised: $(grep 'open files' "/proc/$SVC_PID/limits")"
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    rm -f "$W/go"
    # 256 descriptors less the reserve of 64
    "$PY" "$HERE/held_connections.py" "$SVC_PID" "$id" 192 "$W/go" >"$W/held" 2>&1 &
    local pid=$! i
    PIDS+=("$pid")
    for ((i = 0; i < 300; i++)); do
        grep -q -E '^(held|FAIL)' "$W/held" && break
        sleep 0.1
    done
    grep -q '^held$' "$W/held" || fail "clients: $(cat "$W/held")"
    stop_nats
    start_nats
    wait_line '\[nats\] - reconnected'
    touch "$W/go"
    wait "$pid" || fail "clients: $(cat "$W/held")"
    grep -v '^held$' "$W/held"
    alive
    grep -q '\[nats\] - reconnected' "$W/svc.out" || fail "no reconnection logged"
    grep -q 'accept error' "$W/svc.out" && fail "descriptors ran out: $(grep 'accept error' "$W/svc.out" | head -n 1)"
    # The clients have gone: accepting goes on.
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "after the clients left: $STATUS"
    pass "NATS reconnects while idle clients hold every connection"
}

# A client that leaves while its lookup is pending starts no refresh; a request pipelined behind a
# pending one is answered.
case_abandoned_request() {
    serve
    local left stays before
    left=$("$SESSIONS" create left) || fail "create"
    stays=$("$SESSIONS" create stays) || fail "create"
    before=$("$SESSIONS" show "$left")
    "$PY" "$HERE/pending_clients.py" "$NATS_PID" "$left" "$stays" "$SESSIONS" || fail "pending clients"
    alive
    [ "$("$SESSIONS" show "$left")" = "$before" ] || fail "abandoned request refreshed: $("$SESSIONS" show "$left")"
    pass "abandoned requests start no refresh, pipelined ones are answered"
}

case_soak() {
    serve
    "$PY" "$HERE/soak.py" "$SVC_PID" "$SESSIONS" "$SOAK_SECONDS" || fail "soak"
    alive
    echo "  warnings logged: $(grep -c '\[WARN\]' "$W/svc.out")"
    grep -v -E '\[WARN\] \[vellgard\] - Could not update session atime$' "$W/svc.out" | grep -E '\[(WARN|ERROR)\]' &&
        fail "unexpected log lines (above)"
    pass "soak of ${SOAK_SECONDS} s"
}

"case_$CASE"
