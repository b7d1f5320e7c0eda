#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION NATS_PROBE NPM_DIR: one case against a nats-server
# with authentication, TLS or permissions, run inside `unshare -n`. Every case ends with the
# secrets check: no password, token, seed or private key it used appears in any output.
CASE=$1
shift
. "$(dirname "$0")/../blackbox/lib.sh"
PROBE=$3
export NODE_PATH=$4/node_modules
HERE=$(cd "$(dirname "$0")" && pwd)
DEPLOY=$HERE/../../deploy
KEY='s3cr"et key'
SECRETS=()

keys() { node "$HERE/nats_keys.js" "$@"; }
# new_secret VAR: a random secret for this run, remembered for the secrets check.
new_secret() { printf -v "$1" '%s' "$(openssl rand -hex 12)"; SECRETS+=("${!1}"); }
remember_file_secrets() { # the seeds and private key lines of files
    local f line
    for f in "$@"; do
        while IFS= read -r line; do SECRETS+=("$line"); done < <(grep -Eo '^S[A-Z0-9]{57}$|^[A-Za-z0-9+/=]{40,}$' "$f")
    done
}

# The service and the tool read their settings from environment files, as under systemd.
: >"$W/svc.env"
: >"$W/tool.env"
cat >"$W/tool" <<TOOL
#!/usr/bin/env bash
set -a; . "$W/tool.env"; set +a
"$SESSIONS" "\$@" 2> >(tee -a "$W/tool.err" >&2) | tee -a "$W/tool.out"
exit \${PIPESTATUS[0]}
TOOL
chmod +x "$W/tool"
REAL_SESSIONS=$SESSIONS
SESSIONS=$W/tool
probe() { # ENV_FILE SUBJECT [PAYLOAD]
    local env=$1
    shift
    (set -a; . "$env"; set +a; "$PROBE" "$@") 2> >(tee -a "$W/probe.err" >&2) | tee -a "$W/probe.out"
    return "${PIPESTATUS[0]}"
}

start_service_env() { # waits for the listening line
    (set -a; . "$W/svc.env"; set +a; exec "$VELLGARD" -c "$W/config.yml") >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q "Listening for Forward auth request on 0.0.0.0:3000" "$W/svc.out" 2>/dev/null && return 0
        kill -0 "$SVC_PID" 2>/dev/null || fail "service exited during start-up"
        sleep 0.1
    done
    fail "service did not start listening"
}

run_service_env() { # runs the service to its end (a failing start-up); sets RC
    (set -a; . "$W/svc.env"; set +a; exec timeout 20 "$VELLGARD" -c "$W/config.yml") >"$W/svc.out" 2>"$W/svc.err"
    RC=$?
    cat "$W/svc.out" >>"$W/all.out"
    cat "$W/svc.err" >>"$W/all.err"
}

start_nats_conf() { # CONFIG [extra args]
    local conf=$1
    shift
    nats-server -c "$conf" -sd "$W/js" "$@" >>"$W/nats.log" 2>&1 &
    NATS_PID=$!
    PIDS+=("$NATS_PID")
    wait_port 4222 100 || fail "nats-server did not start: $(tail -5 "$W/nats.log")"
}

# make_ca NAME: a CA; make_cert CA NAME CN [SAN]: a certificate signed by it (server with SAN).
make_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
        -keyout "$W/tls/$1-key.pem" -out "$W/tls/$1.pem" 2>/dev/null || fail "CA $1"
    remember_file_secrets "$W/tls/$1-key.pem"
}
make_cert() {
    local ca=$1 name=$2 cn=$3 san=${4:-}
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$cn" \
        -keyout "$W/tls/$name-key.pem" -out "$W/tls/$name.csr" 2>/dev/null || fail "key $name"
    local ext=()
    if [ -n "$san" ]; then
        printf 'subjectAltName=%s\n' "$san" >"$W/tls/$name.ext"
        ext=(-extfile "$W/tls/$name.ext")
    fi
    openssl x509 -req -in "$W/tls/$name.csr" -CA "$W/tls/$ca.pem" -CAkey "$W/tls/$ca-key.pem" -CAcreateserial \
        -days 2 "${ext[@]}" -out "$W/tls/$name.pem" 2>/dev/null || fail "certificate $name"
    remember_file_secrets "$W/tls/$name-key.pem"
}
mkdir -p "$W/tls"

# The round trip every way to connect must carry: the bucket made and a session created with the
# tool's own credentials, a 200 with a token that verifies, the atime moved.
round_trip() {
    "$SESSIONS" init >/dev/null || fail "init: $(tail -3 "$W/tool.err") $(grep -v INF "$W/nats.log" | tail -3)"
    write_config PT30M PT8H "$KEY"
    start_service_env
    local id before after token
    id=$("$SESSIONS" create alice) || fail "create"
    before=$("$SESSIONS" show "$id") || fail "show"
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "live session: $STATUS"
    token=$(grep -i '^authorization: ' <<<"$HEADERS" | sed 's/^[^:]*: Vexor //')
    verify_token "$token" "$KEY" || fail "token does not verify"
    after=$(changed_record "$id" "$before")
    [ "$after" != "$before" ] || fail "atime did not move"
    cmdline_clean
}

# Nothing secret on the service's command line.
cmdline_clean() {
    local s cmd
    cmd=$(tr '\0' ' ' <"/proc/$SVC_PID/cmdline")
    for s in "${SECRETS[@]}"; do
        [[ $cmd == *"$s"* ]] && fail "a secret on the command line"
    done
    return 0
}

# The secrets check over everything the case's programs printed or logged.
secrets_check() {
    local s f files=()
    for f in "$W"/*.out "$W"/*.err "$W"/*.log; do [ -f "$f" ] && files+=("$f"); done
    [ ${#SECRETS[@]} -gt 0 ] || fail "no secrets recorded"
    for s in "${SECRETS[@]}"; do
        if grep -qF -- "$s" "${files[@]}"; then
            echo "FAIL: a secret appears in $(grep -lF -- "$s" "${files[@]}" | xargs -n1 basename | tr '\n' ' ')" >&2
            exit 1
        fi
    done
    echo "ok: none of ${#SECRETS[@]} secrets in ${#files[@]} outputs"
}

case_user_password() {
    local svc mgr
    new_secret svc
    new_secret mgr
    cat >"$W/nats.conf" <<CONF
authorization { users: [ { user: svc, password: "$svc" }, { user: mgr, password: "$mgr" } ] }
CONF
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    printf 'NATS_USER=svc\nNATS_PASSWORD=%s\n' "$svc" >"$W/svc.env"
    # the tool: credentials in the URL
    printf 'NATS_URL=nats://mgr:%s@127.0.0.1:4222\n' "$mgr" >"$W/tool.env"
    round_trip
    # --server wins over NATS_URL
    printf 'NATS_URL=nats://127.0.0.1:4999\nNATS_USER=mgr\nNATS_PASSWORD=%s\n' "$mgr" >"$W/tool.env"
    "$SESSIONS" list >/dev/null 2>&1 && fail "NATS_URL not used"
    "$SESSIONS" --server nats://127.0.0.1:4222 list >/dev/null || fail "--server did not win over NATS_URL"
    pass "user and password (the tool's in the URL); --server over NATS_URL"
}

case_token() {
    local tok
    new_secret tok
    start_nats --auth "$tok"
    printf 'NATS_USER=%s\n' "$tok" >"$W/svc.env"
    printf 'NATS_URL=nats://%s@127.0.0.1:4222\n' "$tok" >"$W/tool.env"
    round_trip
    pass "token (the tool's in the URL)"
}

case_nkey() {
    keys nkey "$W" svc && keys nkey "$W" mgr || fail "nkeys"
    remember_file_secrets "$W/svc.nk" "$W/mgr.nk"
    cat >"$W/nats.conf" <<CONF
authorization { users: [ { nkey: $(cat "$W/svc.pub") }, { nkey: $(cat "$W/mgr.pub") } ] }
CONF
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    printf 'NATS_NKEY=%s\n' "$W/svc.nk" >"$W/svc.env"
    printf 'NATS_NKEY=%s\n' "$W/mgr.nk" >"$W/tool.env"
    round_trip
    pass "NKey seed"
}

case_creds() {
    keys operator "$W" || fail "operator"
    remember_file_secrets "$W/service.creds" "$W/manager.creds"
    cat >"$W/nats.conf" <<CONF
operator: $(cat "$W/operator.jwt")
system_account: $(cat "$W/system.pub")
resolver: MEMORY
resolver_preload: {
  $(cat "$W/system.pub"): $(cat "$W/system.jwt")
  $(cat "$W/account.pub"): $(cat "$W/account.jwt")
}
CONF
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    printf 'NATS_CREDS=%s\n' "$W/service.creds" >"$W/svc.env"
    printf 'NATS_CREDS=%s\n' "$W/manager.creds" >"$W/tool.env"
    round_trip
    pass "credentials file (operator, account and user JWTs)"
}

tls_server_conf() { # [verify]
    make_ca ca
    make_cert ca server localhost "DNS:localhost,IP:127.0.0.1"
    cat >"$W/nats.conf" <<CONF
tls { cert_file: "$W/tls/server.pem", key_file: "$W/tls/server-key.pem", ca_file: "$W/tls/ca.pem"${1:+, verify: true} }
CONF
}

case_tls_ca() {
    tls_server_conf
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    # the built-in address, TLS by NATS_CA alone
    printf 'NATS_CA=%s\n' "$W/tls/ca.pem" >"$W/svc.env"
    printf 'NATS_URL=tls://127.0.0.1:4222\nNATS_CA=%s\n' "$W/tls/ca.pem" >"$W/tool.env"
    round_trip
    # without TLS the server refuses
    printf '' >"$W/tool.env"
    "$SESSIONS" list >/dev/null 2>&1 && fail "plain connection accepted"
    pass "TLS verified with a CA"
}

case_mutual_tls() {
    tls_server_conf verify
    make_cert ca svc vellgard
    make_cert ca mgr vellgard-session
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    printf 'NATS_URL=tls://localhost:4222\nNATS_CA=%s\nNATS_CERT=%s\nNATS_KEY=%s\n' \
        "$W/tls/ca.pem" "$W/tls/svc.pem" "$W/tls/svc-key.pem" >"$W/svc.env"
    printf 'NATS_CA=%s\nNATS_CERT=%s\nNATS_KEY=%s\n' "$W/tls/ca.pem" "$W/tls/mgr.pem" "$W/tls/mgr-key.pem" >"$W/tool.env"
    round_trip
    printf 'NATS_CA=%s\n' "$W/tls/ca.pem" >"$W/tool.env"
    "$SESSIONS" list >/dev/null 2>&1 && fail "accepted without a client certificate"
    pass "mutual TLS"
}

case_server_list() {
    local pw
    new_secret pw
    start_nats --user svc --pass "$pw"
    # The first seed is down; the service and the tool go on to the next.
    local list="nats://svc:$pw@127.0.0.1:4223,nats://svc:$pw@127.0.0.1:4222,nats://svc:$pw@localhost:4222"
    printf 'NATS_URL=%s\n' "$list" >"$W/svc.env"
    printf 'NATS_URL=%s\n' "$list" >"$W/tool.env"
    round_trip
    pass "three servers, the first down"
}

"case_$CASE"
secrets_check
