#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: attacks on the service's budgets (memory of
# unfinished requests, connection cap, metrics listener), inside `unshare -n` as root.
. "$(dirname "$0")/../blackbox/case.sh"
KEY='attack key'
# The resident size the service must stay under; the sanitizers' own memory comes on top.
RSS_LIMIT_MIB=${VELLGARD_ATTACK_RSS_LIMIT_MIB:-256}
# Connections of the endless-header attack (the review's 10,000 by hand: see the README).
HEADER_CONNECTIONS=${VELLGARD_ATTACK_CONNECTIONS:-3000}

alive() { kill -0 "$SVC_PID" 2>/dev/null || fail "service died"; }

# serve NOFILE: NATS, the bucket, a session in SID, and the service under a descriptor limit of
# NOFILE (soft and hard), with its metrics listener.
serve() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    printf '#!/bin/sh\nulimit -n %s && exec "%s" "$@"\n' "$1" "$VELLGARD" >"$W/limited"
    chmod +x "$W/limited"
    local real=$VELLGARD
    VELLGARD=$W/limited
    VELLGARD_METRICS_ADDR=127.0.0.1:9464 start_service
    VELLGARD=$real
    SID=$("$SESSIONS" create alice) || fail "create"
}

# Connections that each send a header section that never ends: the review's 65,000 bytes (over
# the header limit: answered 431) and 32,000 bytes (under it: held until the memory budget is
# spent, then the oldest are answered 408).
case_endless_headers() {
    ulimit -n "$(ulimit -Hn)" || fail "descriptor limit"
    # Fewer connections where the hard limit is lower.
    [ "$(ulimit -n)" -gt $((HEADER_CONNECTIONS + 200)) ] || HEADER_CONNECTIONS=$(($(ulimit -n) - 200))
    [ "$HEADER_CONNECTIONS" -ge 1000 ] || fail "descriptor limit $(ulimit -n) too low"
    serve "$(ulimit -n)"
    local size out peak
    for size in 65000 32000; do
        out=$("$PY" "$HERE/attack.py" headers "$SVC_PID" "$SID" "$HEADER_CONNECTIONS" "$size") || fail "attack: $out"
        grep -v '^peak_mib' <<<"$out"
        peak=$(awk '$1 == "peak_mib" { print $2 }' <<<"$out")
        awk -v p="$peak" -v l="$RSS_LIMIT_MIB" 'BEGIN { exit !(p < l) }' || fail "peak resident size $peak MiB"
        alive
    done
    grep -E '\[(WARN|ERROR)\]' "$W/svc.out" && fail "warnings or errors logged (above)"
    pass "endless header sections stay within the memory budget"
}

# More idle connections than the cap (960 under a descriptor limit of 1,024): idle ones make
# room, legitimate checks keep being answered; reaching the cap is logged once and counted.
case_idle_at_cap() {
    ulimit -n 4096 || fail "descriptor limit"
    serve 1024
    local out reached
    out=$("$PY" "$HERE/attack.py" idle "$SVC_PID" "$SID" 1100) || fail "attack: $out"
    echo "$out"
    alive
    [ "$(grep -c '\[WARN\] \[http\] - connection limit of 960 reached: idle connections are closed to make room for new clients$' "$W/svc.out")" = 1 ] ||
        fail "cap not logged once: $(grep -c 'connection limit' "$W/svc.out")"
    grep -E '\[(WARN|ERROR)\]' "$W/svc.out" | grep -v 'connection limit of 960 reached' && fail "other warnings (above)"
    reached=$(metric vellgard_connection_cap_reached_total)
    echo "  vellgard_connection_cap_reached_total $reached"
    awk -v r="$reached" 'BEGIN { exit !(r >= 100) }' || fail "cap reached counted $reached times"
    pass "idle connections at the cap make room for legitimate checks"
}

# The metrics listener has a connection limit of its own (64) within the shared cap.
case_metrics_limit() {
    ulimit -n 4096 || fail "descriptor limit"
    serve 4096
    local out
    out=$("$PY" "$HERE/attack.py" metrics "$SVC_PID" "$SID" 200) || fail "attack: $out"
    echo "$out"
    alive
    pass "the metrics listener keeps to its own connection limit"
}

# Slow senders hold every slot: at the cap (960 under a descriptor limit of 1,024) and at the
# metrics listener's own limit (64), each connection sending one header byte every few seconds
# and never ending its request. With none idle, the oldest unfinished request is closed to make
# room, so checks and scrapes keep being answered.
case_slow_senders() {
    ulimit -n 4096 || fail "descriptor limit"
    serve 1024
    local out
    out=$("$PY" "$HERE/attack.py" slow "$SVC_PID" "$SID" 1000 960 auth) || fail "attack: $out"
    echo "$out"
    alive
    out=$("$PY" "$HERE/attack.py" slow "$SVC_PID" "$SID" 100 64 metrics) || fail "attack: $out"
    echo "$out"
    alive
    grep -E '\[(WARN|ERROR)\]' "$W/svc.out" | grep -v 'connection limit of \(960\|64\) reached' && fail "other warnings (above)"
    pass "slow senders at the cap and at the metrics listener's limit make room for checks and scrapes"
}

"case_$CASE"
