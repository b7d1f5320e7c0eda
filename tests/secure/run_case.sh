#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION NATS_PROBE NPM_DIR: one case against a nats-server
# with authentication, TLS or permissions, run inside `unshare -n`. Every case ends with the
# secrets check: no password, token, seed or private key it used appears in any output.
. "$(dirname "$0")/../blackbox/case.sh"
PROBE=$3
export NODE_PATH=$4/node_modules
DEPLOY=$HERE/../../deploy
KEY='s3cr"et key'
SECRETS=()

# The test's own output never shows a secret either: the failure report masks them.
mask() {
    local line s
    while IFS= read -r line; do
        for s in "${SECRETS[@]}"; do line=${line//"$s"/<secret>}; done
        printf '%s\n' "$line"
    done
}
eval "unmasked_$(declare -f fail)"
fail() { unmasked_fail "$@" 2>&1 | mask >&2; exit 1; }

# env_file LIST FILE: the ';'-separated VAR=VALUE list as an environment file.
env_file() {
    local item
    : >"$2"
    IFS=';' read -ra items <<<"$1"
    for item in "${items[@]}"; do printf "%s='%s'\n" "${item%%=*}" "${item#*=}" >>"$2"; done
}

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
    fresh_output
    (set -a; . "$W/svc.env"; set +a; exec "$VELLGARD" -c "$W/config.yml") >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_line "$LISTENING_LINE"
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

# operator_conf: a server in operator mode that knows the account of the keys made by
# `keys operator` (memory resolver).
operator_conf() {
    cat <<CONF
operator: $(cat "$W/operator.jwt")
system_account: $(cat "$W/system.pub")
resolver: MEMORY
resolver_preload: {
  $(cat "$W/system.pub"): $(cat "$W/system.jwt")
  $(cat "$W/account.pub"): $(cat "$W/account.jwt")
}
CONF
}

case_creds() {
    keys operator "$W" || fail "operator"
    remember_file_secrets "$W/service.creds" "$W/manager.creds"
    operator_conf >"$W/nats.conf"
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    printf 'NATS_CREDS=%s\n' "$W/service.creds" >"$W/svc.env"
    printf 'NATS_CREDS=%s\n' "$W/manager.creds" >"$W/tool.env"
    round_trip
    pass "credentials file (operator, account and user JWTs)"
}

# nats.c 3.4.1 sends no nonce signature when its first byte is zero, about one connect in 256: the
# service's and the tool's connect tries such a refusal again, and 1,000 NKey and 1,000
# credentials connects in a row all succeed. A connection restored after a server restart is
# retried by nats.c itself: REPEATS restarts (default 100), each one reconnected.
case_signed_connects() {
    local nkey creds out i
    keys nkey "$W" svc || fail "nkeys"
    remember_file_secrets "$W/svc.nk"
    printf 'authorization { users: [ { nkey: %s } ] }\n' "$(cat "$W/svc.pub")" >"$W/nkey.conf"
    start_nats_conf "$W/nkey.conf" -a 127.0.0.1 -p 4222
    printf 'NATS_NKEY=%s\n' "$W/svc.nk" >"$W/svc.env"
    nkey=$(probe "$W/svc.env" --connects 1000) || fail "NKey connects: $nkey"

    # Restarts under one connection: each is followed by its reconnection.
    local refused_before
    refused_before=$(grep -c 'authentication error' "$W/nats.log")
    (set -a; . "$W/svc.env"; set +a; exec "$PROBE" --reconnects "${REPEATS:-100}") >"$W/reconnects.out" 2>&1 &
    local probe_pid=$!
    PIDS+=("$probe_pid")
    for ((i = 0; i < 100; i++)); do grep -q '^connected' "$W/reconnects.out" && break; sleep 0.1; done
    for ((i = 1; i <= ${REPEATS:-100}; i++)); do
        stop_nats
        start_nats_conf "$W/nkey.conf" -a 127.0.0.1 -p 4222
        local j
        for ((j = 0; j < 200; j++)); do grep -q "^reconnected $i\$" "$W/reconnects.out" && break; sleep 0.05; done
        grep -q "^reconnected $i\$" "$W/reconnects.out" || fail "no reconnection after restart $i: $(tail -3 "$W/reconnects.out")"
    done
    wait "$probe_pid" || fail "reconnects: $(tail -3 "$W/reconnects.out")"
    local refused
    refused=$(($(grep -c 'authentication error' "$W/nats.log") - refused_before))
    stop_nats

    keys operator "$W" || fail "operator"
    remember_file_secrets "$W/service.creds"
    operator_conf >"$W/creds.conf"
    start_nats_conf "$W/creds.conf" -a 127.0.0.1 -p 4222
    printf 'NATS_CREDS=%s\n' "$W/service.creds" >"$W/svc.env"
    creds=$(probe "$W/svc.env" --connects 1000) || fail "credentials connects: $creds"
    pass "NKey: $nkey; credentials: $creds; ${REPEATS:-100} restarts reconnected ($refused refused attempts on the way; $refused_before refused connects retried before)"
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

# fault ENV STDOUT EXPECTED: the service started with the variables ENV (';'-separated) exits 1
# with exactly EXPECTED ('\n' for line breaks) on stderr; STDOUT is "print" (refused after the
# configuration print, before any log line) or "connecting" (then "Connecting to NATS" last).
fault() {
    env_file "$1" "$W/svc.env"
    run_service_env
    local expected
    expected=$(printf '%b' "$3")
    [ "$RC" = 1 ] || fail "$1: exit $RC"
    [ "$(cat "$W/svc.err")" = "$expected" ] || fail "$1: stderr
$(cat "$W/svc.err")
--- expected:
$expected"
    grep -q '^Config {$' "$W/svc.out" || fail "$1: no configuration print"
    if [ "$2" = print ]; then
        tail -n 1 "$W/svc.out" | grep -q '^}$' || fail "$1: a line after the configuration print"
    else
        tail -n 1 "$W/svc.out" | grep -q '\[INFO\] \[vellgard\] - Connecting to NATS$' || fail "$1: last line"
    fi
}

# tool_fault ENV EXPECTED: the same for vellgard-session ("error: ..." and exit 1).
tool_fault() {
    env_file "$1" "$W/tool.env"
    local out rc
    out=$("$SESSIONS" list 2>&1 >/dev/null)
    rc=$?
    [ $rc = 1 ] || fail "tool $1: exit $rc"
    [ "$out" = "$2" ] || fail "tool $1: $out"
}

case_faults() {
    local pw wrong
    new_secret pw
    new_secret wrong
    make_ca ca
    make_ca other
    make_cert ca server localhost "DNS:localhost,IP:127.0.0.1"
    make_cert other client vellgard
    echo 'not a certificate' >"$W/garbage.pem"
    cat >"$W/nats.conf" <<CONF
tls { cert_file: "$W/tls/server.pem", key_file: "$W/tls/server-key.pem" }
authorization { users: [ { user: svc, password: "$pw" } ] }
CONF
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    write_config PT30M PT8H "$KEY"
    local T=$W/tls C="Caused by:\n    " cert="NATS_CERT=$W/tls/client.pem"
    fault "NATS_PASSWORD=$pw" print "Error: NATS_PASSWORD is set but NATS_USER is not"
    fault "$cert" print "Error: NATS_CERT is set but NATS_KEY is not"
    fault "NATS_KEY=$T/client-key.pem" print "Error: NATS_KEY is set but NATS_CERT is not"
    fault "NATS_CREDS=$W/u.creds;NATS_NKEY=$W/u.nk" print "Error: NATS_CREDS and NATS_NKEY cannot both be set"
    fault "NATS_URL=nats://svc:$pw@127.0.0.1:99999" print \
        "Error: invalid NATS_URL nats://svc:********@127.0.0.1:99999\n\n${C}port out of range"
    fault "NATS_URL=nats://$pw@127.0.0.1:4222, http://127.0.0.1:4222" print \
        "Error: invalid NATS_URL http://127.0.0.1:4222\n\n${C}the scheme must be nats:// or tls://"
    fault "NATS_URL=nats://127.0.0.1:4222/x" print "Error: invalid NATS_URL nats://127.0.0.1:4222\n\n${C}a server URL has no path"
    # a password holding what URLs and lists are cut at is masked whole, up to its last '@'
    local odd="${pw:0:8}/a,b@c:d#e?f%g h"
    SECRETS+=("$odd")
    fault "NATS_URL=nats://svc:$odd@127.0.0.1:99999, nats://$odd@127.0.0.1:4222" print \
        "Error: invalid NATS_URL nats://svc:********@127.0.0.1:99999\n\n${C}port out of range"
    fault "NATS_URL=nats://127.0.0.1:4222,nats://$odd@127.0.0.1:4222/x" print \
        "Error: invalid NATS_URL nats://********@127.0.0.1:4222\n\n${C}a server URL has no path"
    fault "NATS_CA=$W/nope.pem" connecting "Error: cannot read NATS_CA file $W/nope.pem\n\n${C}No such file or directory (os error 2)"
    fault "NATS_CA=$T" connecting "Error: cannot read NATS_CA file $T\n\n${C}Is a directory (os error 21)"
    fault "$cert;NATS_KEY=$W/nope.pem" connecting "Error: cannot read NATS_KEY file $W/nope.pem\n\n${C}No such file or directory (os error 2)"
    fault "NATS_CERT=$W/nope.pem;NATS_KEY=$T/client-key.pem" connecting \
        "Error: cannot read NATS_CERT file $W/nope.pem\n\n${C}No such file or directory (os error 2)"
    fault "NATS_CREDS=$W/nope.creds" connecting "Error: cannot read NATS_CREDS file $W/nope.creds\n\n${C}No such file or directory (os error 2)"
    fault "NATS_NKEY=$W/nope.nk" connecting "Error: cannot read NATS_NKEY file $W/nope.nk\n\n${C}No such file or directory (os error 2)"
    fault "NATS_NKEY=$W/garbage.pem" connecting "Error: NATS_NKEY file $W/garbage.pem holds no valid user NKey seed"
    fault "NATS_CA=$W/garbage.pem" connecting "Error: cannot load the CA certificates of NATS_CA file $W/garbage.pem\n\n${C}Error loading trusted certificates '$W/garbage.pem': no certificate or crl found"
    fault "NATS_CERT=$W/garbage.pem;NATS_KEY=$T/client-key.pem" connecting \
        "Error: cannot load the client certificate of NATS_CERT file $W/garbage.pem with NATS_KEY file $T/client-key.pem\n\n${C}Error loading certificate chain '$W/garbage.pem': no start line"
    fault "$cert;NATS_KEY=$T/server-key.pem" connecting \
        "Error: cannot load the client certificate of NATS_CERT file $T/client.pem with NATS_KEY file $T/server-key.pem\n\n${C}Error loading private key '$T/server-key.pem': key values mismatch"
    # a private key under a passphrase, in both PEM forms, is refused before OpenSSL could prompt
    openssl pkcs8 -topk8 -in "$T/client-key.pem" -passout pass:x -out "$W/key-p8.pem" || fail "PKCS#8 key"
    openssl ec -in "$T/client-key.pem" -aes256 -passout pass:x -out "$W/key-ec.pem" 2>/dev/null || fail "EC key"
    local k
    for k in "$W/key-p8.pem" "$W/key-ec.pem"; do
        fault "$cert;NATS_KEY=$k" connecting \
            "Error: NATS_KEY file $k holds an encrypted private key\n\n${C}encrypted private keys are not supported"
    done
    fault "NATS_CA=$T/ca.pem;NATS_CREDS=$W/garbage.pem" connecting \
        "Error: cannot connect to the NATS server at nats://localhost:4222\n\n${C}no nkey user seed found in '$W/garbage.pem'"
    # the server refuses the credentials; the server's certificate does not verify
    fault "NATS_CA=$T/ca.pem;NATS_USER=svc;NATS_PASSWORD=$wrong" connecting \
        "Error: cannot connect to the NATS server at nats://localhost:4222\n\n${C}Authorization Violation"
    fault "NATS_URL=tls://svc:$pw@127.0.0.1:4222;NATS_CA=$T/other.pem" connecting \
        "Error: cannot connect to the NATS server at tls://svc:********@127.0.0.1:4222\n\n${C}SSL handshake error: 20:unable to get local issuer certificate:depth=0:cert=/CN=localhost:issuer=/CN=ca"
    # the right ones connect
    printf 'NATS_CA=%s\nNATS_USER=svc\nNATS_PASSWORD=%s\n' "$T/ca.pem" "$pw" >"$W/tool.env"
    "$SESSIONS" init >/dev/null || fail "init with the right credentials"
    # the tool reports the same faults in its own form
    tool_fault "NATS_PASSWORD=$pw" "error: NATS_PASSWORD is set but NATS_USER is not"
    tool_fault "NATS_CA=$W/nope.pem" "error: cannot read NATS_CA file $W/nope.pem: No such file or directory (os error 2)"
    tool_fault "NATS_CA=$T/ca.pem;NATS_USER=svc;NATS_PASSWORD=$wrong" \
        "error: cannot connect to nats://localhost:4222: Authorization Violation"
    tool_fault "NATS_URL=nats://svc:$pw@127.0.0.1:0" "error: invalid NATS_URL nats://svc:********@127.0.0.1:0: port out of range"
    tool_fault "NATS_URL=nats://svc:$odd@127.0.0.1:0" "error: invalid NATS_URL nats://svc:********@127.0.0.1:0: port out of range"
    tool_fault "$cert;NATS_KEY=$W/key-p8.pem" \
        "error: NATS_KEY file $W/key-p8.pem holds an encrypted private key: encrypted private keys are not supported"
    pass "faults: exact reports, exit status 1"
}

# The deploy/ configuration as nats-server loads it. Only the absolute paths of the server's own
# files are rewritten, into this case's folder: its certificate and key (made here) and the
# JetStream store. The bcrypt hashes of the passwords sit in the included file beside it.
case_deploy() {
    local svc mgr admin reader
    new_secret svc
    new_secret mgr
    new_secret admin
    new_secret reader
    make_ca ca
    make_cert ca server localhost "DNS:localhost,IP:127.0.0.1"
    sed -e "s#\"/etc/nats-server/tls/#\"$W/tls/#" -e "s#\"/var/lib/nats-server\"#\"$W/js\"#" \
        "$DEPLOY/nats-server.conf" >"$W/nats.conf"
    [ "$(diff "$DEPLOY/nats-server.conf" "$W/nats.conf" | grep -c '^>')" = 3 ] || fail "not exactly the three paths changed"
    mkdir -p "$W/nats-server"
    printf 'SERVICE_PASSWORD: "%s"\nSESSION_PASSWORD: "%s"\nADMIN_PASSWORD: "%s"\n' \
        "$(printf '%s' "$svc" | keys bcrypt)" "$(printf '%s' "$mgr" | keys bcrypt)" \
        "$(printf '%s' "$admin" | keys bcrypt)" >"$W/nats-server/passwords.conf"
    start_deploy_nats() { # CONFIG
        nats-server -c "$1" >>"$W/nats.log" 2>&1 &
        NATS_PID=$!
        PIDS+=("$NATS_PID")
        wait_port 4222 100 || fail "nats-server did not start: $(tail -5 "$W/nats.log")"
    }
    start_deploy_nats "$W/nats.conf"
    local T=$W/tls
    env_file "NATS_URL=tls://127.0.0.1:4222;NATS_CA=$T/ca.pem;NATS_USER=admin;NATS_PASSWORD=$admin" "$W/admin.env"
    env_file "NATS_CA=$T/ca.pem;NATS_USER=vellgard-session;NATS_PASSWORD=$mgr;PROBE_INBOX_PREFIX=_INBOX.vellgard_session" "$W/manager.env"
    env_file "NATS_CA=$T/ca.pem;NATS_USER=vellgard;NATS_PASSWORD=$svc;PROBE_INBOX_PREFIX=_INBOX.vellgard" "$W/svc.env"
    # plain NATS is refused, and so is a user the file does not list
    "$SESSIONS" list >/dev/null 2>&1 && fail "connected without TLS and credentials"
    cp "$W/admin.env" "$W/tool.env"
    "$SESSIONS" init >/dev/null || fail "admin init"
    # the session manager and the service under their own permissions
    cp "$W/manager.env" "$W/tool.env"
    round_trip
    local id
    id=$("$SESSIONS" create bob) || fail "manager create"
    "$SESSIONS" list | grep -q "^$id	bob	true	" || fail "manager list: $(grep Violation "$W/nats.log")"
    "$SESSIONS" invalidate "$id" >/dev/null || fail "manager invalidate"
    auth_request "$id"
    [ "$STATUS" = 401 ] || fail "invalidated: $STATUS"
    "$SESSIONS" delete "$id" >/dev/null || fail "manager delete"
    grep -q 'Violation' "$W/nats.log" && fail "a permission the service or the manager needs is missing: $(grep 'Violation' "$W/nats.log" | head -3)"
    grep -q 'Permissions Violation' "$W/svc.out" && fail "the service was refused"
    # neither the service nor the manager creates or deletes streams
    local who subject out
    for who in svc manager; do
        for subject in '$JS.API.STREAM.CREATE.KV_other' '$JS.API.STREAM.DELETE.KV_sessions' '$JS.API.STREAM.PURGE.KV_sessions'; do
            out=$(probe "$W/$who.env" "$subject" '{"name":"KV_other","subjects":["$KV.other.>"]}' 2>&1) && fail "$who: $subject allowed"
            [ "$out" = "error: Permissions Violation for Publish to \"$subject\"" ] || fail "$who: $subject: $out"
        done
    done
    probe "$W/admin.env" '$JS.API.STREAM.INFO.KV_sessions' | grep -q '"name":"KV_sessions"' || fail "stream gone"
    # each reads its own replies only: the manager cannot read the service's (session records
    # included), nor the service the manager's
    out=$(probe "$W/manager.env" --subscribe '_INBOX.vellgard.>' 2>&1) && fail "the manager read the service's replies"
    [ "$out" = 'error: Permissions Violation for Subscription to "_INBOX.vellgard.>"' ] || fail "manager: $out"
    out=$(probe "$W/svc.env" --subscribe '_INBOX.vellgard_session.*' 2>&1) && fail "the service read the manager's replies"
    [ "$out" = 'error: Permissions Violation for Subscription to "_INBOX.vellgard_session.*"' ] || fail "service: $out"
    probe "$W/manager.env" --subscribe '_INBOX.vellgard_session.x' >/dev/null || fail "the manager's own replies refused"
    # and everything still works after the refusals
    id=$("$SESSIONS" create dave) || fail "manager create after the refusals"
    auth_request "$id"
    [ "$STATUS" = 200 ] || fail "service after the refusals: $STATUS"

    # The service with the session cache under the same user: its watch made, fed and probed
    # (answers from the cache), and a burst of writes larger than the watch's flow-control window
    # answered without a refusal.
    kill "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null
    cat "$W/svc.out" >>"$W/all.out"
    cp "$W/svc.env" "$W/svc-plain.env"
    printf "VELLGARD_SESSION_CACHE='1MiB'\nVELLGARD_METRICS_ADDR='127.0.0.1:9464'\n" >>"$W/svc.env"
    local logged hits i
    logged=$(wc -l <"$W/nats.log") # the refusals above are in the log already
    start_service_env
    for ((i = 0; i < 100; i++)); do
        auth_request "$id"
        [ "$STATUS" = 200 ] || fail "with the cache: $STATUS"
        [ "$(metric vellgard_session_cache_hits_total)" -ge 1 ] && break
        sleep 0.1
    done
    [ "$(metric vellgard_session_cache_hits_total)" -ge 1 ] || fail "with the cache: never answered from it"
    python3 -c 'import json
for i in range(1500): print(json.dumps({"key": "burst%04d" % i, "value": json.dumps({"username": "b", "valid": True, "pad": "x" * 3000})}))' >"$W/burst.jsonl"
    "$SESSIONS" import "$W/burst.jsonl" >/dev/null || fail "burst import"
    hits=$(metric vellgard_session_cache_hits_total)
    for ((i = 0; i < 100; i++)); do
        auth_request "$id"
        [ "$STATUS" = 200 ] || fail "with the cache after the burst: $STATUS"
        [ "$(metric vellgard_session_cache_hits_total)" -gt "$hits" ] && break
        sleep 0.1
    done
    [ "$(metric vellgard_session_cache_hits_total)" -gt "$hits" ] || fail "with the cache: not answered from it after the burst"
    "$SESSIONS" invalidate "$id" >/dev/null || fail "manager invalidate (cache)"
    for ((i = 0; i < 100; i++)); do
        auth_request "$id"
        [ "$STATUS" = 401 ] && break
        sleep 0.1
    done
    [ "$STATUS" = 401 ] || fail "with the cache: invalidated session $STATUS"
    tail -n +$((logged + 1)) "$W/nats.log" | grep -q 'Violation' &&
        fail "a permission the cache needs is missing: $(tail -n +$((logged + 1)) "$W/nats.log" | grep 'Violation' | head -3)"
    grep -q 'Violation' "$W/svc.out" && fail "the service with the cache was refused"
    cp "$W/svc-plain.env" "$W/svc.env"

    # A fourth user with read permission only cannot change a session record.
    stop_nats
    cat >"$W/reader.conf" <<CONF
    {
      user: reader
      password: "$reader"
      permissions: {
        publish: { allow: ["\$JS.API.STREAM.INFO.KV_sessions", "\$JS.API.DIRECT.GET.KV_sessions.>", "\$JS.API.STREAM.MSG.GET.KV_sessions"] }
        subscribe: { allow: ["_INBOX.>"] }
      }
    }
CONF
    sed '/^  users: \[$/r '"$W/reader.conf" "$W/nats.conf" >"$W/nats4.conf"
    start_deploy_nats "$W/nats4.conf"
    id=$("$SESSIONS" create carol) || fail "create after restart"
    local before
    before=$("$SESSIONS" show "$id")
    env_file "NATS_URL=tls://127.0.0.1:4222;NATS_CA=$T/ca.pem;NATS_USER=reader;NATS_PASSWORD=$reader" "$W/tool.env"
    [ "$("$SESSIONS" show "$id")" = "$before" ] || fail "reader cannot read"
    "$SESSIONS" put "$id" '{"username":"mallory","valid":true}' >/dev/null 2>&1 && fail "reader wrote"
    "$SESSIONS" invalidate "$id" >/dev/null 2>&1 && fail "reader invalidated"
    grep -qF "Publish Violation - User \"reader\", Subject \"\$KV.sessions.$id\"" "$W/nats.log" || fail "no refusal by the server: $(grep Violation "$W/nats.log")"
    cp "$W/manager.env" "$W/tool.env"
    [ "$("$SESSIONS" show "$id")" = "$before" ] || fail "record changed"
    pass "deploy/nats-server.conf: TLS, the three users' permissions, a read-only user refused"
}

# A permission the service lacks: the requests that need it fail closed within the time-out, and
# the refusal is logged with its subject (the session id masked), once for many requests.
case_permissions() {
    local admin norefresh noread
    new_secret admin
    new_secret norefresh
    new_secret noread
    cat >"$W/nats.conf" <<CONF
authorization { users: [
  { user: admin, password: "$admin" }
  { user: norefresh, password: "$norefresh", permissions: {
      publish: { allow: ["\$JS.API.STREAM.INFO.KV_sessions", "\$JS.API.DIRECT.GET.KV_sessions.>"] }
      subscribe: { allow: ["_INBOX.>"] } } }
  { user: noread, password: "$noread", permissions: {
      publish: { allow: ["\$JS.API.STREAM.INFO.KV_sessions", "\$KV.sessions.>"] }
      subscribe: { allow: ["_INBOX.>"] } } }
] }
CONF
    start_nats_conf "$W/nats.conf" -js -a 127.0.0.1 -p 4222
    env_file "NATS_USER=admin;NATS_PASSWORD=$admin" "$W/tool.env"
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    local id before i t0 t1 line
    id=$("$SESSIONS" create alice) || fail "create"
    before=$("$SESSIONS" show "$id")

    # Lookups allowed, refreshes refused: accepted, the atime stays.
    env_file "NATS_USER=norefresh;NATS_PASSWORD=$norefresh" "$W/svc.env"
    start_service_env
    for i in 1 2 3; do
        auth_request "$id"
        [ "$STATUS" = 200 ] || fail "lookup allowed: $STATUS"
    done
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c 'Publish Violation' "$W/nats.log")" -ge 3 ] && break
        sleep 0.1
    done
    [ "$(grep -c 'Publish Violation' "$W/nats.log")" -ge 3 ] || fail "the server did not refuse three refreshes"
    # the server's refusals arrive before the answer to a later lookup on the same connection
    auth_request "$id"
    line='\[ERROR\] \[nats\] - error: Permissions Violation for Publish to "\$KV.sessions.\*"$'
    [ "$(grep -c "$line" "$W/svc.out")" = 1 ] || fail "not one report: $(grep -c 'Permissions Violation' "$W/svc.out")"
    [ "$("$SESSIONS" show "$id")" = "$before" ] || fail "record changed"

    # Lookups refused: 401 within the time-out.
    kill "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null
    cat "$W/svc.out" >>"$W/all.out"
    env_file "NATS_USER=noread;NATS_PASSWORD=$noread" "$W/svc.env"
    start_service_env
    for i in 1 2; do
        t0=$(date +%s%N)
        auth_request "$id"
        t1=$(date +%s%N)
        [ "$STATUS" = 401 ] || fail "lookup refused: $STATUS"
        [ $(((t1 - t0) / 1000000)) -le 6500 ] || fail "refusal took $(((t1 - t0) / 1000000)) ms"
    done
    line='\[ERROR\] \[nats\] - error: Permissions Violation for Publish to "\$JS.API.DIRECT.GET.KV_sessions.\$KV.sessions.\*"$'
    [ "$(grep -c "$line" "$W/svc.out")" = 1 ] || fail "not one report of the refused lookup"
    grep -qF "$id" "$W/svc.out" "$W/all.out" && fail "session id logged"
    kill -0 "$SVC_PID" || fail "service died"
    pass "refused permissions: fail closed, one report per subject, ids masked"
}

"case_$CASE"
secrets_check
