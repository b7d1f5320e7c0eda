# Helpers for tests that run the real binaries, each inside its own network namespace
# (sourced by case scripts started as `unshare -n bash CASE.sh VELLGARD VELLGARD_SESSION`).
set -u
VELLGARD=$1
SESSIONS=$2
W=$(mktemp -d "${TMPDIR:-/tmp}/vellgard-bb.XXXXXX")
PIDS=()
NATS_PID=
SVC_PID=

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill -CONT "$p" 2>/dev/null; kill -9 "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$W"
}
trap cleanup EXIT

ip link set lo up

# The files of $W whose tails a failure shows.
FAIL_LOGS=(svc.out svc.err)
fail() {
    echo "FAIL: $*" >&2
    local f
    for f in "${FAIL_LOGS[@]}"; do
        [ -s "$W/$f" ] && { echo "--- $f:" >&2; tail -n 30 "$W/$f" >&2; }
    done
    exit 1
}
pass() { echo "ok: $*"; }

. "$(dirname "${BASH_SOURCE[0]}")/../support/wait_port.sh"

start_nats() { # [extra args]
    nats-server -js -a 127.0.0.1 -p 4222 -sd "$W/js" "$@" >>"$W/nats.log" 2>&1 &
    NATS_PID=$!
    PIDS+=("$NATS_PID")
    # Polled often: the fault cases time the server's restarts.
    wait_port 4222 500 0.02 || fail "nats-server did not start: $(tail -5 "$W/nats.log")"
}
stop_nats() { kill -9 "$NATS_PID" 2>/dev/null; wait "$NATS_PID" 2>/dev/null; }

write_config() { # idle absolute key (single-quoted in YAML: a quote doubles)
    printf "auth:\n  idle_timeout: %s\n  absolute_timeout: %s\n  vexor_psk: '%s'\n" "$1" "$2" "${3//\'/\'\'}" >"$W/config.yml"
}

# Empties the service's output files before a start: the redirection happens in the child after
# the fork, so without it a wait could still read the previous run's lines.
fresh_output() { : >"$W/svc.out"; : >"$W/svc.err"; }

wait_line() { # PATTERN: waits (30 s at most) until the service SVC_PID has written a matching line
    local i
    for ((i = 0; i < 300; i++)); do
        grep -q -- "$1" "$W/svc.out" 2>/dev/null && return 0
        kill -0 "$SVC_PID" 2>/dev/null || fail "service exited during start-up"
        sleep 0.1
    done
    fail "service did not write: $1"
}
LISTENING_LINE="Listening for Forward auth request on 0.0.0.0:3000"

# The service's output without the time stamps.
untimed() { sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} //' "$1"; }

# run_nginx HTTP_LINES: nginx on port 80 of the namespace, its files in $W/nginx and HTTP_LINES
# in its http {} context; one process, so that killing it leaves no worker behind.
run_nginx() {
    mkdir -p "$W/nginx"
    cat >"$W/nginx/nginx.conf" <<EOF
master_process off;
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log info;
events { worker_connections 64; }
http {
    access_log $W/nginx/access.log;
    client_body_temp_path $W/nginx/body;
    proxy_temp_path $W/nginx/proxy;
    fastcgi_temp_path $W/nginx/fastcgi;
    uwsgi_temp_path $W/nginx/uwsgi;
    scgi_temp_path $W/nginx/scgi;
$1
}
EOF
    nginx -p "$W/nginx/" -e "$W/nginx/error.log" -c "$W/nginx/nginx.conf" -g 'daemon off;' \
        >"$W/proxy.log" 2>&1 &
    PIDS+=($!)
    wait_port 80 100 || fail "nginx did not start: $(tail -5 "$W/proxy.log")"
}

start_service() { # [VAR=VALUE...]: with these variables in its environment; waits for the listening line
    fresh_output
    env "$@" "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_line "$LISTENING_LINE"
}

# ends_after_print EXPECTED_STDERR [VAR=VALUE...]: start-up ends with status 1 right after the
# configuration print, before any log line, with exactly this report.
ends_after_print() {
    local expected=$1 rc
    shift
    env "$@" "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"; rc=$?
    [ $rc -eq 1 ] || fail "$* exit $rc"
    [ "$(head -n 1 "$W/svc.out")" = "Config {" ] && [ "$(tail -n 1 "$W/svc.out")" = "}" ] \
        || fail "$*: stdout is not the configuration print: $(cat "$W/svc.out")"
    [ "$(cat "$W/svc.err")" = "$expected" ] || fail "$*: stderr: $(cat "$W/svc.err")"
}

# request [curl args...] -> sets STATUS, BODY, HEADERS
request() {
    STATUS=$(curl -s -m 10 -o "$W/body" -D "$W/headers" -w '%{http_code}' "$@" http://127.0.0.1:3000/)
    BODY=$(cat "$W/body")
    HEADERS=$(tr -d '\r' <"$W/headers")
}
auth_request() { request -H "Cookie: taliro-pmx-session=$1"; }

# metric NAME{LABELS}: the value of one series on the metrics listener at 127.0.0.1:9464.
metric() { curl -s -m 10 http://127.0.0.1:9464/metrics | awk -v n="$1" '$1 == n { print $2 }'; }

iso_utc() { date -u -d "$1" +%Y-%m-%dT%H:%M:%S+00:00; }

b64url_decode() {
    local s=$1
    s=$(printf '%s' "$s" | tr '_-' '/+')
    case $((${#s} % 4)) in 2) s="$s==" ;; 3) s="$s=" ;; esac
    printf '%s' "$s" | openssl base64 -d -A
}

# verify_token TOKEN KEY: recomputes the HMAC independently
verify_token() {
    local token=$1 key=$2 input sig expected
    input=${token%.*}
    sig=${token##*.}
    expected=$(printf '%s' "$input" | openssl dgst -sha256 -hmac "$key" -binary | openssl base64 -A | tr '+/' '-_' | tr -d '=')
    [ "$sig" = "$expected" ]
}

# changed_record ID BEFORE: the stored record once it differs from BEFORE (refreshes land in
# the background), at most 5 s; prints the last value read either way.
changed_record() {
    local after i
    for ((i = 0; i < 50; i++)); do
        after=$("$SESSIONS" show "$1")
        [ "$after" != "$2" ] && break
        sleep 0.1
    done
    printf '%s\n' "$after"
}

# A node of a three-node JetStream cluster (routes on ports 6222-6224), its log in $W/nN.log.
write_node() { # N CLIENT_PORT CLUSTER_PORT MONITOR_PORT
    mkdir -p "$W/js$1"
    cat >"$W/n$1.conf" <<EOF
server_name: n$1
listen: 127.0.0.1:$2
http: 127.0.0.1:$4
jetstream { store_dir: "$W/js$1" }
cluster {
  name: vellgard
  listen: 127.0.0.1:$3
  routes: [nats-route://127.0.0.1:6222, nats-route://127.0.0.1:6223, nats-route://127.0.0.1:6224]
}
EOF
}
start_node() { # N CLIENT_PORT
    nats-server -c "$W/n$1.conf" >>"$W/n$1.log" 2>&1 &
    PIDS+=($!)
    eval "NODE$1=$!"
    wait_port "$2" 100 || fail "node $1 did not start"
}

# cluster_bucket [REPLICAS]: the bucket made by `vellgard-session init --replicas REPLICAS` (3)
# once the cluster takes it (30 s at most).
cluster_bucket() {
    local i
    for ((i = 0; i < 60; i++)); do
        "$SESSIONS" init --replicas "${1:-3}" >/dev/null 2>"$W/init.err" && return 0
        sleep 0.5
    done
    fail "no bucket: $(cat "$W/init.err")"
}

# start_nodes: three nodes (client ports 4222-4224, routes 6222-6224, monitors 8222-8224);
# their pids in NODE1..NODE3.
start_nodes() {
    local n
    for n in 1 2 3; do write_node $n $((4221 + n)) $((6221 + n)) $((8221 + n)); done
    for n in 1 2 3; do start_node $n $((4221 + n)); done
}

# start_cluster [REPLICAS]: start_nodes, with the bucket made by `vellgard-session init
# --replicas REPLICAS` (3).
start_cluster() {
    start_nodes
    cluster_bucket "${1:-3}"
}

# stream_leader: "REPLICAS LEADER" of the bucket's stream, as node 2's monitor reports it
stream_leader() {
    curl -s 'http://127.0.0.1:8223/jsz?streams=true' | "$PY" -c '
import json, sys
for account in json.load(sys.stdin).get("account_details", []):
    for s in account.get("stream_detail", []):
        if s["name"] == "KV_sessions":
            c = s.get("cluster", {})
            print(len(c.get("replicas", [])) + 1, c.get("leader", "?"))'
}

# wait_leader: waits up to 10 s for the bucket to be led and on three nodes; sets LEADER (n1..n3)
wait_leader() {
    local i state=
    for ((i = 0; i < 50; i++)); do
        state=$(stream_leader)
        case $state in "3 n1" | "3 n2" | "3 n3") LEADER=${state#* }; return 0 ;; esac
        sleep 0.2
    done
    fail "bucket not led on three nodes: $state"
}

# step_down PORT: asks the bucket's stream leader, through the node on PORT, to step down; waits
# for the answer.
step_down() {
    "$PY" - "$1" <<'EOF' >/dev/null
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.recv(4096)
s.sendall(b"CONNECT {\"verbose\":false}\r\nSUB _INBOX.stepdown 1\r\n"
          b"PUB $JS.API.STREAM.LEADER.STEPDOWN.KV_sessions _INBOX.stepdown 0\r\n\r\n")
data = b""
while b"MSG " not in data:
    data += s.recv(4096)
EOF
}
