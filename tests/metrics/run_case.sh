#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: the metrics listener of the real binary, inside
# `unshare -n` as root; the scrape case runs a real Prometheus server beside it.
. "$(dirname "$0")/../blackbox/case.sh"
KEY='metrics key'
ADDR=127.0.0.1:9464

listening_ports() { # PID: the TCP ports it listens on, sorted
    ss -ltnpH | awk -v pid="pid=$1," 'index($0, pid) { n = split($4, a, ":"); print a[n] }' | sort -n | tr '\n' ' '
}

expected_startup() {
    cat <<'EOF'
Config {
    auth: Auth {
        idle_timeout: Duration {
            year: 0.0,
            month: 0.0,
            day: 0.0,
            hour: 0.0,
            minute: 30.0,
            second: 0.0,
        },
        absolute_timeout: Duration {
            year: 0.0,
            month: 0.0,
            day: 0.0,
            hour: 8.0,
            minute: 0.0,
            second: 0.0,
        },
        vexor_psk: "********",
    },
}
[INFO] [vellgard] - Connecting to NATS
[INFO] [vellgard] - Acquiring session bucket
[INFO] [vellgard] - Listening for Forward auth request on 0.0.0.0:3000
EOF
}

# Unset (or empty), nothing changes: the same output, byte for byte, and only port 3000. Set,
# one line more after the listening line, and its port.
case_startup() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    local value
    for value in unset empty; do
        fresh_output
        if [ $value = unset ]; then
            env -u VELLGARD_METRICS_ADDR "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err" &
        else
            VELLGARD_METRICS_ADDR= "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err" &
        fi
        SVC_PID=$!
        PIDS+=("$SVC_PID")
        wait_line "$LISTENING_LINE"
        diff <(expected_startup) <(untimed "$W/svc.out") || fail "start-up output differs ($value)"
        [ -s "$W/svc.err" ] && fail "stderr ($value): $(cat "$W/svc.err")"
        [ "$(listening_ports "$SVC_PID")" = "3000 " ] || fail "ports ($value): $(listening_ports "$SVC_PID")"
        kill "$SVC_PID"
        wait "$SVC_PID" 2>/dev/null
    done
    VELLGARD_METRICS_ADDR=$ADDR start_service
    wait_line "Serving metrics on $ADDR"
    diff <(expected_startup; echo "[INFO] [vellgard] - Serving metrics on $ADDR") <(untimed "$W/svc.out") ||
        fail "start-up output with metrics"
    [ "$(listening_ports "$SVC_PID")" = "3000 9464 " ] || fail "ports: $(listening_ports "$SVC_PID")"
    pass "start-up unchanged unless VELLGARD_METRICS_ADDR is set"
}

# Bad values end start-up with the usual report and status 1.
case_bad_values() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    local value want last rc
    while IFS='|' read -r value last want; do
        VELLGARD_METRICS_ADDR=$value "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"
        rc=$?
        [ $rc = 1 ] || fail "$value: exit $rc"
        [ "$(cat "$W/svc.err")" = "$(printf "$want")" ] || fail "$value: stderr $(cat "$W/svc.err")"
        untimed "$W/svc.out" | tail -n 1 | grep -qxF "$last" || fail "$value: last line $(tail -n 1 "$W/svc.out")"
    done <<'EOF'
metrics|}|Error: invalid VELLGARD_METRICS_ADDR "metrics": expected host:port, for example 127.0.0.1:9464
127.0.0.1:70000|}|Error: invalid VELLGARD_METRICS_ADDR "127.0.0.1:70000": the port must be from 1 to 65535
localhost:0|}|Error: invalid VELLGARD_METRICS_ADDR "localhost:0": the port must be from 1 to 65535
nats.example:9464|}|Error: invalid VELLGARD_METRICS_ADDR "nats.example:9464": the host must be an IPv4 address, an IPv6 address in brackets or localhost
127.0.0.1:4222|[INFO] [vellgard] - Listening for Forward auth request on 0.0.0.0:3000|Error: cannot listen for metrics on 127.0.0.1:4222\n\nCaused by:\n    Address already in use (os error 98)
EOF
    pass "bad values of VELLGARD_METRICS_ADDR"
}

# prom_value QUERY: the value of an instant query's single result ("" when none)
prom_value() {
    curl -s -m 5 http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1" | "$PY" -c '
import json, sys
try:
    r = json.load(sys.stdin)["data"]["result"]
    print(r[0]["value"][1] if len(r) == 1 else "")
except Exception:
    print("")'
}

# expect_value QUERY VALUE: waits (bounded) until Prometheus has scraped the value
expect_value() {
    local i got
    for ((i = 0; i < 60; i++)); do
        got=$(prom_value "$1")
        [ "$got" = "$2" ] && return 0
        sleep 0.5
    done
    fail "$1: Prometheus has $got, expected $2"
}

wait_ready() { # STATUS: /readyz answers it within 20 s
    local i got
    for ((i = 0; i < 100; i++)); do
        got=$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://$ADDR/readyz")
        [ "$got" = "$1" ] && return 0
        sleep 0.2
    done
    fail "/readyz answers $got, expected $1"
}

# A real Prometheus scrapes every second; after a known mix of requests it holds the exact counts.
case_scrape() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    VELLGARD_METRICS_ADDR=$ADDR start_service
    cat >"$W/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: vellgard
    static_configs:
      - targets: ["$ADDR"]
EOF
    prometheus --config.file="$W/prometheus.yml" --storage.tsdb.path="$W/prom" \
        --web.listen-address=127.0.0.1:9090 >"$W/prometheus.log" 2>&1 &
    PIDS+=($!)
    wait_port 9090 200 || fail "prometheus did not start: $(tail -5 "$W/prometheus.log")"
    expect_value 'up{job="vellgard"}' 1
    wait_ready 200

    local live=() id absent deleted invalid expired malformed old i
    for i in 1 2 3; do live+=("$("$SESSIONS" create "user-$i")") || fail "create"; done
    deleted=$("$SESSIONS" create gone) && "$SESSIONS" delete "$deleted" >/dev/null || fail "delete"
    invalid=$("$SESSIONS" create off) && "$SESSIONS" invalidate "$invalid" >/dev/null || fail "invalidate"
    old=$(iso_utc '-2 hours')
    expired=expired-1
    "$SESSIONS" put "$expired" "{\"username\":\"x\",\"valid\":true,\"atime\":\"$old\",\"ctime\":\"$old\"}" >/dev/null
    malformed=malformed-1
    "$SESSIONS" put "$malformed" 'not json' >/dev/null

    for id in "${live[@]}"; do auth_request "$id"; [ "$STATUS" = 200 ] || fail "live: $STATUS"; done
    request; request                                   # no cookie, twice
    request -H 'Cookie: taliro-pmx-session=a%20b'      # refused key
    auth_request never-created; auth_request "$deleted"  # absent, and a delete marker
    auth_request "$invalid"
    auth_request "$expired"
    [ "$BODY" = "Expired session" ] || fail "expired: $STATUS $BODY"
    auth_request "$malformed"
    curl -s -o /dev/null http://127.0.0.1:3000/x; curl -s -o /dev/null http://127.0.0.1:3000/y
    curl -s -o /dev/null -X POST http://127.0.0.1:3000/

    stop_nats
    wait_ready 503
    auth_request "${live[0]}"                          # the store fails: time-out or lost connection
    [ "$STATUS" = 401 ] || fail "store down: $STATUS"
    start_nats
    wait_ready 200

    local outcome want
    for outcome in accepted:3 no_cookie:2 refused_key:1 session_absent:2 invalid:1 expired:1 malformed:1 \
        store_failure:1 token_error:0; do
        expect_value "vellgard_auth_requests_total{outcome=\"${outcome%%:*}\"}" "${outcome#*:}"
    done
    expect_value 'vellgard_auth_request_duration_seconds_count' 12
    expect_value 'vellgard_store_lookup_duration_seconds_count' 9
    expect_value 'vellgard_refreshes_total{result="stored"}' 3
    expect_value 'vellgard_refreshes_total{result="conflict"}' 0
    expect_value 'vellgard_http_other_answers_total{status="404"}' 2
    expect_value 'vellgard_http_other_answers_total{status="405"}' 1
    expect_value 'vellgard_build_info{version="0.3.0"}' 1
    expect_value 'vellgard_nats_connected' 1
    expect_value 'vellgard_nats_reconnects_total' 1
    expect_value 'vellgard_nats_pending_requests' 0
    expect_value 'process_open_fds > 0' "$(prom_value process_open_fds)"
    # Scraped every second throughout, also while NATS was away.
    expect_value 'min_over_time(up{job="vellgard"}[10m])' 1
    curl -s "http://$ADDR/metrics" | grep -F -e "${live[0]}" -e never-created -e alice && fail "an id in the metrics"
    alive() { kill -0 "$SVC_PID" 2>/dev/null || fail "service died"; }
    alive
    pass "Prometheus scraped the exact counts"
}

# The deploy/ files as Prometheus's own tool reads them.
case_deploy_files() {
    local deploy=$HERE/../../deploy
    promtool check config "$deploy/prometheus.yml" || fail "scrape configuration"
    promtool check rules "$deploy/vellgard-alerts.yml" || fail "alerting rules"
    (cd "$HERE" && promtool test rules alerts_test.yml) || fail "alert rule tests"
    pass "deploy/prometheus.yml and deploy/vellgard-alerts.yml"
}

"case_$CASE"
