#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: one end-to-end case with the files of deploy/,
# run inside `unshare -n` as root (the proxies listen on port 80 of the namespace).
. "$(dirname "$0")/../blackbox/case.sh"
DEPLOY=$(cd "$HERE/../../deploy" && pwd)

KEY='e2e pre-shared k€y'
SITE=app.example.com
BACKEND_PORT=8080

FAIL_LOGS=(svc.out svc.err proxy.log nginx/error.log backend.err)

# The service as the units run it: on the Unix socket of deploy/vellgard.socket, made with its
# mode and group in $W/run (open to all for search, like /run/vellgard), the socket's path
# put into the proxies' files in place of /run/vellgard/auth.sock.
SOCKET_DIR=$W/run
AUTH_SOCKET=$SOCKET_DIR/auth.sock
mkdir -p "$SOCKET_DIR"
chmod 0755 "$W" "$SOCKET_DIR"
start_service() { # [VAR=VALUE...]; waits for the listening line
    fresh_output
    env "$@" "$PY" "$HERE/socket_unit.py" "$DEPLOY/vellgard.socket" "$SOCKET_DIR" \
        "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err" &
    SVC_PID=$!
    PIDS+=("$SVC_PID")
    wait_line "Listening for Forward auth request on unix:$AUTH_SOCKET"
}

start_backend() {
    "$PY" "$HERE/backend.py" "$BACKEND_PORT" "$W/backend.log" 2>"$W/backend.err" &
    PIDS+=($!)
    wait_port "$BACKEND_PORT" 100 || fail "backend did not start"
}
backend_hits() { if [ -f "$W/backend.log" ]; then wc -l <"$W/backend.log"; else echo 0; fi; }

start_caddy() {
    mkdir -p "$W/caddy"
    # Global options stay out of the deployed file so that it can be imported like this.
    cat >"$W/caddy/Caddyfile" <<EOF
{
	admin off
	storage file_system "$W/caddy/data"
}
import "$DEPLOY/Caddyfile"
EOF
    HOME="$W/caddy" XDG_DATA_HOME="$W/caddy/data" XDG_CONFIG_HOME="$W/caddy/config" \
        VELLGARD_SITE="http://$SITE" VELLGARD_SOCKET="$AUTH_SOCKET" VELLGARD_USER_FIELDS="${CADDY_USER_FIELDS:-}" \
        caddy run --config "$W/caddy/Caddyfile" --adapter caddyfile >"$W/proxy.log" 2>&1 &
    PIDS+=($!)
    wait_port 80 100 || fail "caddy did not start"
}

start_nginx() {
    sed "s#unix:/run/vellgard/auth.sock;#unix:$AUTH_SOCKET;#" "$DEPLOY/nginx-vellgard.conf" >"$W/nginx-vellgard.conf"
    grep -q "server unix:$AUTH_SOCKET;" "$W/nginx-vellgard.conf" || fail "no Unix socket in nginx-vellgard.conf"
    run_nginx "    include $W/nginx-vellgard.conf;"
}

# proxy_request PATH [curl args...] -> STATUS, BODY, HEADERS of the client's answer
proxy_request() {
    local path=$1
    shift
    STATUS=$(curl -s -m 10 --resolve "$SITE:80:127.0.0.1" -o "$W/body" -D "$W/headers" \
        -w '%{http_code}' "$@" "http://$SITE$path")
    BODY=$(cat "$W/body")
    HEADERS=$(tr -d '\r' <"$W/headers")
}

# echoed_headers NAME: the values of header NAME that the backend received (from its echo)
echoed_headers() {
    jq -r --arg n "$1" '.headers[] | select((.[0] | ascii_downcase) == ($n | ascii_downcase)) | .[1]' <<<"$BODY"
}

# The same story through each proxy: refusals never reach the backend, an accepted request
# reaches it with a token that a downstream verifier accepts, and a dead auth service fails closed.
proxy_scenario() { # caddy|nginx
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service
    start_backend
    "start_$1"

    local hits id cookie before after auth
    proxy_request /app
    [ "$STATUS" = 401 ] && [ -z "$BODY" ] || fail "no cookie: $STATUS '$BODY'"
    proxy_request /app -H "Cookie: taliro-pmx-session=nobody" -H "Authorization: Vexor forged"
    [ "$STATUS" = 401 ] && [ -z "$BODY" ] || fail "unknown session: $STATUS '$BODY'"
    "$SESSIONS" put idle "{\"username\":\"u\",\"valid\":true,\"atime\":\"$(iso_utc '-31 min')\",\"ctime\":\"$(iso_utc '-1 hour')\"}" >/dev/null || fail "put"
    "$SESSIONS" put old "{\"username\":\"u\",\"valid\":true,\"atime\":\"$(iso_utc '-1 min')\",\"ctime\":\"$(iso_utc '-9 hours')\"}" >/dev/null || fail "put"
    for id in idle old; do
        proxy_request /app -H "Cookie: taliro-pmx-session=$id"
        [ "$STATUS" = 401 ] && [ "$BODY" = "Expired session" ] || fail "$id: $STATUS '$BODY'"
        grep -qi '^content-type: text/plain; charset=utf-8$' <<<"$HEADERS" || fail "$id: $HEADERS"
    done
    [ "$(backend_hits)" = 0 ] || fail "a refused request reached the backend"
    pass "$1: no session, unknown session, idle and absolute expiry"

    id=$("$SESSIONS" create 'Zoë admin') || fail "create"
    cookie="Cookie: theme=dark; taliro-pmx-session=$id"
    before=$("$SESSIONS" show "$id")
    sleep 0.01
    proxy_request '/app/page?x=1' -H "$cookie" -H "Authorization: Vexor forged"
    [ "$STATUS" = 200 ] || fail "live session: $STATUS '$BODY'"
    [ "$(jq -r .path <<<"$BODY")" = '/app/page?x=1' ] || fail "backend path: $BODY"
    auth=$(echoed_headers Authorization)
    [ "$(grep -c . <<<"$auth")" = 1 ] || fail "Authorization headers at the backend: $auth"
    printf '%s' "$auth" | "$PY" "$HERE/verify_token.py" "$KEY" 'Zoë admin' >/dev/null \
        || fail "token rejected by the verifier: $auth"
    after=$(changed_record "$id" "$before")
    [ "$after" != "$before" ] || fail "atime did not move"
    [ "$(jq -r .atime <<<"$after")" \> "$(jq -r .atime <<<"$before")" ] || fail "atime: $before -> $after"
    pass "$1: live session, token verified downstream, forged header replaced, atime moved"

    # The proxy asks with GET whatever the client's method; the body goes to the backend only.
    proxy_request /app/form -X POST --data-binary 'a=1&b=2' -H "$cookie"
    [ "$STATUS" = 200 ] || fail "POST: $STATUS '$BODY'"
    [ "$(jq -r '.method + " " + .body' <<<"$BODY")" = 'POST a=1&b=2' ] || fail "POST at the backend: $BODY"
    proxy_request /app -I -H "$cookie"
    [ "$STATUS" = 200 ] || fail "HEAD: $STATUS"
    pass "$1: POST and HEAD"

    "$SESSIONS" invalidate "$id" >/dev/null || fail "invalidate"
    hits=$(backend_hits)
    proxy_request /app -H "$cookie"
    [ "$STATUS" = 401 ] && [ -z "$BODY" ] || fail "invalidated: $STATUS '$BODY'"
    [ "$(backend_hits)" = "$hits" ] || fail "an invalidated session reached the backend"

    kill -9 "$SVC_PID"
    wait "$SVC_PID" 2>/dev/null
    id=$("$SESSIONS" create bob) || fail "create"
    proxy_request /app -H "Cookie: taliro-pmx-session=$id"
    [ "$STATUS" -ge 500 ] || fail "auth service down: $STATUS"
    [ "$(backend_hits)" = "$hits" ] || fail "the backend was reached without the auth service"
    pass "$1: invalidated session refused, auth service down answers $STATUS"
}

# Under VELLGARD_TOKEN_AUDIENCE=forwarded-host the proxy's X-Forwarded-Host names the site: the
# backend's token carries the audience of its own host, and a verifier of another site refuses it.
audience_scenario() { # caddy|nginx
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service VELLGARD_TOKEN_AUDIENCE=forwarded-host
    start_backend
    "start_$1"
    local id auth
    id=$("$SESSIONS" create carol) || fail "create"
    proxy_request /app -H "Cookie: taliro-pmx-session=$id"
    [ "$STATUS" = 200 ] || fail "audience: $STATUS '$BODY'"
    auth=$(echoed_headers Authorization)
    printf '%s' "$auth" | "$PY" "$HERE/verify_token.py" "$KEY" carol "$SITE" >/dev/null \
        || fail "token without the site's audience: $auth"
    printf '%s' "$auth" | "$PY" "$HERE/verify_token.py" "$KEY" carol other.example.com >/dev/null 2>&1 \
        && fail "another site accepted the token"
    pass "$1: the upstream's token names its own host as audience"
}

# The JWK Set through the proxy, for verifiers elsewhere: answered by vellgard without a
# session, never reaching the application; a token that came through the proxy verifies under it.
jwks_scenario() { # caddy|nginx
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    openssl genpkey -algorithm ed25519 -out "$W/signing.pem" 2>/dev/null || fail "key"
    start_service VELLGARD_SIGNING_KEYS="$W/signing.pem"
    start_backend
    "start_$1"
    proxy_request /.well-known/jwks.json
    [ "$STATUS" = 200 ] || fail "JWK Set: $STATUS '$BODY'"
    [ "$BODY" = "$("$SESSIONS" jwks "$W/signing.pem")" ] || fail "JWK Set through $1: $BODY"
    grep -qi '^content-type: application/json' <<<"$HEADERS" || fail "JWK Set type: $HEADERS"
    printf '%s' "$BODY" >"$W/jwks.json"
    proxy_request /.well-known/jwks.json -I
    [ "$STATUS" = 200 ] || fail "HEAD of the JWK Set: $STATUS"
    [ "$(backend_hits)" = 0 ] || fail "the JWK Set's requests reached the application"
    local id auth
    id=$("$SESSIONS" create dave) || fail "create"
    proxy_request /app -H "Cookie: taliro-pmx-session=$id"
    [ "$STATUS" = 200 ] || fail "live session: $STATUS"
    auth=$(echoed_headers Authorization)
    "$PY" "$HERE/../signing/verify_jwks.py" "$W/jwks.json" "${auth#Vexor }" >/dev/null ||
        fail "the token does not verify under the JWK Set fetched through $1"
    # Any other method on the path is the application's, behind the check as ever.
    proxy_request /.well-known/jwks.json -X POST --data-binary x
    [ "$STATUS" != 200 ] || fail "POST on the JWK Set's path: $STATUS"
    pass "$1: the JWK Set served through the proxy without a session; a token verifies under it"
}

# client_request HOST PATH [curl args...]: like proxy_request, with HOST resolved to the proxy.
client_request() {
    local host=$1 path=$2
    shift 2
    STATUS=$(curl -s -m 10 --resolve "$host:80:127.0.0.1" -o "$W/body" -D "$W/headers" \
        -w '%{http_code}' "$@" "http://$host$path")
    BODY=$(cat "$W/body")
    HEADERS=$(tr -d '\r' <"$W/headers")
}

# auth_checks: the requests vellgard has counted on its auth route (its metrics port)
auth_checks() {
    curl -s -m 10 http://127.0.0.1:9464/metrics |
        awk '/^vellgard_auth_requests_total\{/ { n += $2 } END { print n + 0 }'
}

# refused WHAT: the last request reached neither the application nor vellgard
refused() {
    [ "$STATUS" != 200 ] || [ -z "$BODY" ] || fail "$1: answered $STATUS by the application: $BODY"
    [ "$(backend_hits)" = 0 ] || fail "$1 reached the application"
    [ "$(auth_checks)" = 0 ] || fail "$1 reached vellgard"
}

# What an attacker tried against the shipped files: a token for another site (Host, an
# absolute-form target, a host with a bad port) and the session cookie at the application.
attack_scenario() { # caddy|nginx
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service VELLGARD_TOKEN_AUDIENCE=forwarded-host VELLGARD_METRICS_ADDR=127.0.0.1:9464
    start_backend
    "start_$1"
    wait_port 9464 100 || fail "no metrics port"
    local id auth cookie
    id=$("$SESSIONS" create carol) || fail "create"
    cookie="taliro-pmx-session=$id"

    client_request bank.example /app -H "Cookie: $cookie"
    refused "Host: bank.example"
    client_request "$SITE" /app -H "Cookie: $cookie" --request-target http://bank.example/app
    refused "the absolute-form target http://bank.example/app"
    client_request bank.example /app -H "Cookie: $cookie" -H "Host: bank.example:99999"
    refused "Host: bank.example:99999"
    pass "$1: another site's host, as Host, absolute-form target or with a bad port, never reaches vellgard"

    # A port the client adds to the site's own host changes nothing: the audience is the site.
    client_request "$SITE" /app -H "Cookie: $cookie" -H "Host: $SITE:99999"
    if [ "$STATUS" = 200 ]; then
        auth=$(echoed_headers Authorization)
        printf '%s' "$auth" | "$PY" "$HERE/verify_token.py" "$KEY" carol "$SITE" >/dev/null \
            || fail "Host: $SITE:99999: a token for another audience: $auth"
    else
        [ "$(backend_hits)" = 0 ] || fail "Host: $SITE:99999: answered $STATUS after reaching the application"
    fi

    # The session cookie never reaches the application, wherever it is in the header and
    # however often; the other cookies do, in their order.
    local sent want got
    while IFS='|' read -r sent want; do
        sent=${sent//SESSION/$cookie}
        proxy_request /app -H "Cookie: $sent"
        [ "$STATUS" = 200 ] || fail "Cookie: $sent: $STATUS '$BODY'"
        got=$(echoed_headers Cookie)
        [ "$got" = "$want" ] || fail "Cookie: $sent: the application got [$got], not [$want]"
        printf '%s' "$(echoed_headers Authorization)" | "$PY" "$HERE/verify_token.py" "$KEY" carol "$SITE" >/dev/null \
            || fail "Cookie: $sent: token"
    done <<'CASES'
SESSION|
theme=dark; SESSION|theme=dark
SESSION; theme=dark|theme=dark
theme=dark; SESSION; lang=en|theme=dark; lang=en
a=1;SESSION;b=2|a=1;b=2
SESSION; a=1; SESSION|a=1
taliro-pmx-sessionx=1; SESSION; xtaliro-pmx-session=2|taliro-pmx-sessionx=1; xtaliro-pmx-session=2
CASES
    [ "$(auth_checks)" -gt 0 ] || fail "vellgard's checks are not counted: the refusals above prove nothing"
    grep -qF -- "$id" "$W/backend.log" && fail "the session id reached the application: $(grep -F -- "$id" "$W/backend.log")"
    pass "$1: the application gets every cookie but the session's, and never the session id"
}

# Only the proxy's group can ask: the socket that the unit makes refuses every other local
# user, and nothing listens on TCP.
case_local_peer() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service VELLGARD_TOKEN_AUDIENCE=forwarded-host
    local group gid mode id code
    group=$(sed -n 's/^SocketGroup=//p' "$DEPLOY/vellgard.socket")
    gid=$(getent group "$group" | cut -d: -f3)
    [ -n "$gid" ] || fail "no group $group"
    mode=$(stat -c '%a %G' "$AUTH_SOCKET")
    [ "$mode" = "660 $group" ] || fail "the socket: $mode"
    id=$("$SESSIONS" create dave) || fail "create"
    as_user() { setpriv --reuid=65534 --regid=65534 "$@"; }
    code=$(as_user --clear-groups curl -s -m 5 -o /dev/null -w '%{http_code}' --unix-socket "$AUTH_SOCKET" \
        -H "Cookie: taliro-pmx-session=$id" -H 'X-Forwarded-Host: bank.example' http://x/ 2>&1)
    [ "$code" = 000 ] || fail "another user asked vellgard: $code"
    as_user --clear-groups "$PY" -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])" \
        "$AUTH_SOCKET" 2>&1 | grep -q PermissionError || fail "another user's connect was not refused for permission"
    code=$(as_user --groups="$gid" curl -s -m 5 -o /dev/null -w '%{http_code}' --unix-socket "$AUTH_SOCKET" \
        -H "Cookie: taliro-pmx-session=$id" -H 'X-Forwarded-Host: app.example.com' http://x/)
    [ "$code" = 200 ] || fail "a member of $group: $code"
    code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/)
    [ "$code" = 000 ] || fail "something answers on TCP port 3000: $code"
    pass "the auth socket: mode 660, group $group; another user cannot connect, the group can, no TCP port"
}

# What a protected site's users see through each proxy: a browser without a session lands on the
# login page with the page it asked for, an API client gets 401, the rules refuse with 403, and the
# application learns the user from fields no client can forge.
site_scenario() { # caddy|nginx
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    cat >"$W/rules.yml" <<YAML
default: deny
rules:
  - host: $SITE
    paths: [/admin]
    allow: { groups: [admins] }
  - host: $SITE
    allow: { users: [alice, erin] }
YAML
    start_service VELLGARD_LOGIN_URL=http://login.example.com:$BACKEND_PORT/login VELLGARD_REDIRECT_DOMAINS=example.com \
        VELLGARD_ACCESS_RULES="$W/rules.yml" VELLGARD_USER_HEADERS=1
    start_backend
    CADDY_USER_FIELDS="Remote-User Remote-Groups" "start_$1"
    local rd="rd=http%3A%2F%2F$SITE%2Fapp%2Fpage%3Fx%3D1" alice erin bob
    # The browser follows the redirect to the login page (the stand-in application serves it).
    STATUS=$(curl -s -m 10 -L --resolve "$SITE:80:127.0.0.1" --resolve "login.example.com:$BACKEND_PORT:127.0.0.1" \
        -H 'Accept: text/html,*/*;q=0.8' -o "$W/body" -w '%{http_code} %{url_effective}' "http://$SITE/app/page?x=1")
    [ "$STATUS" = "200 http://login.example.com:$BACKEND_PORT/login?$rd" ] || fail "browser: $STATUS"
    [ "$(jq -r .path "$W/body")" = "/login?$rd" ] || fail "login page: $(cat "$W/body")"
    proxy_request '/app/page?x=1' -H 'Accept: application/json'
    [ "$STATUS" = 401 ] && ! grep -qi '^location:' <<<"$HEADERS" || fail "API client: $STATUS $HEADERS"

    alice=$("$SESSIONS" put a1 "{\"username\":\"alice\",\"valid\":true,\"atime\":\"$(iso_utc now)\",\"ctime\":\"$(iso_utc '-1 min')\",\"groups\":[\"admins\",\"staff\"]}" >/dev/null && echo a1)
    erin=$("$SESSIONS" create erin) || fail "create"
    bob=$("$SESSIONS" create bob) || fail "create"
    proxy_request /admin/x -H "Cookie: taliro-pmx-session=$alice" -H 'Remote-User: mallory'
    [ "$STATUS" = 200 ] && [ "$(echoed_headers Remote-User)" = alice ] && [ "$(echoed_headers Remote-Groups)" = admins,staff ] ||
        fail "alice: $STATUS $(echoed_headers Remote-User) $(echoed_headers Remote-Groups)"
    proxy_request /app -H "Cookie: taliro-pmx-session=$erin" -H 'Remote-User: mallory' -H 'Remote-Groups: admins'
    [ "$STATUS" = 200 ] && [ "$(echoed_headers Remote-User)" = erin ] && [ -z "$(echoed_headers Remote-Groups)" ] ||
        fail "erin: $STATUS $(echoed_headers Remote-User) '$(echoed_headers Remote-Groups)'"
    local hits
    hits=$(backend_hits)
    proxy_request /admin/x -H "Cookie: taliro-pmx-session=$erin"
    [ "$STATUS" = 403 ] || fail "erin at /admin: $STATUS"
    proxy_request /app -H "Cookie: taliro-pmx-session=$bob" -H 'Accept: text/html'
    [ "$STATUS" = 403 ] || fail "bob: $STATUS"
    [ "$(backend_hits)" = "$hits" ] || fail "a forbidden request reached the application"
    pass "$1: login redirect with rd, 401 for API clients, 403 by the rules, the user fields from vellgard only"
}

case_caddy() { proxy_scenario caddy; }
case_caddy_site() { site_scenario caddy; }
case_nginx_site() { site_scenario nginx; }
case_caddy_attacks() { attack_scenario caddy; }
case_nginx_attacks() { attack_scenario nginx; }
case_caddy_audience() { audience_scenario caddy; }
case_nginx_audience() { audience_scenario nginx; }
case_nginx() { proxy_scenario nginx; }
case_caddy_jwks() { jwks_scenario caddy; }
case_nginx_jwks() { jwks_scenario nginx; }

# Traefik is not run here: the file is checked against the keys of its dynamic configuration.
case_traefik_config() {
    "$PY" - "$DEPLOY/traefik-dynamic.yml" <<'EOF' || fail "traefik-dynamic.yml"
import sys
import yaml

doc = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))

def keys(node, allowed, where):
    extra = set(node) - set(allowed)
    assert not extra, f"{where}: unknown keys {sorted(extra)}"

http = doc["http"]
keys(doc, ["http", "tcp", "udp", "tls"], "top level")
keys(http, ["routers", "middlewares", "services", "serversTransports"], "http")
fa = http["middlewares"]["vellgard"]["forwardAuth"]
keys(fa, ["address", "tls", "trustForwardHeader", "authResponseHeaders", "authResponseHeadersRegex",
          "authRequestHeaders", "addAuthCookiesToResponse", "headerField", "forwardBody",
          "maxBodySize", "preserveLocationHeader"], "forwardAuth")
assert fa["address"] == "http://vellgard:3000/", fa["address"]
assert fa["authResponseHeaders"] == ["Authorization", "Remote-User", "Remote-Groups"], fa["authResponseHeaders"]
# The client's own user fields are taken away before the check.
fields = http["middlewares"]["vellgard-user-fields"]
assert fields["headers"] == {"customRequestHeaders": {"Remote-User": "", "Remote-Groups": ""}}, fields
# An empty value removes the header: the application never sees the session cookie.
strip = http["middlewares"]["vellgard-no-cookie"]
keys(strip, ["headers"], "vellgard-no-cookie")
assert strip["headers"] == {"customRequestHeaders": {"Cookie": ""}}, strip
assert http["routers"], "no router"
for name, router in http["routers"].items():
    keys(router, ["entryPoints", "rule", "ruleSyntax", "priority", "middlewares", "service", "tls",
                  "observability"], f"router {name}")
    assert isinstance(router["rule"], str) and router["rule"], f"router {name}: rule"
    assert "vellgard" in router["middlewares"], f"router {name} does not use vellgard"
    chain = router["middlewares"]
    assert "vellgard-no-cookie" in chain and chain.index("vellgard") < chain.index("vellgard-no-cookie"), \
        f"router {name}: the cookie is not removed after the check"
    assert "vellgard-user-fields" in chain and chain.index("vellgard-user-fields") < chain.index("vellgard"), \
        f"router {name}: the client's user fields are not removed before the check"
    service = http["services"][router["service"]]
    keys(service, ["loadBalancer", "weighted", "mirroring", "failover"], f"service {router['service']}")
    servers = service["loadBalancer"]["servers"]
    assert servers and all(s["url"].startswith("http") for s in servers), servers
EOF
    pass "traefik-dynamic.yml: forwardAuth middleware, the Cookie header removed after it, and router"
}

# The units as systemd reads them: verify is silent on both, the service's exposure stays low,
# and the settings that restarts, reloads and upgrades rely on are there.
case_systemd_unit() {
    command -v systemd-analyze >/dev/null || { echo "skip: no systemd-analyze"; exit 77; }
    # verify insists that ExecStart exists: point it at the built binary.
    sed "s#^ExecStart=/usr/local/bin/vellgard #ExecStart=$VELLGARD #" "$DEPLOY/vellgard.service" \
        >"$W/vellgard.service"
    grep -q "^ExecStart=$VELLGARD -c /etc/auth/config.yml$" "$W/vellgard.service" || fail "ExecStart line"
    cp "$DEPLOY/vellgard.socket" "$W/vellgard.socket"
    local out
    out=$(cd "$W" && systemd-analyze verify ./vellgard.service ./vellgard.socket 2>&1) || fail "verify: $out"
    [ -z "$out" ] || fail "verify: $out"

    local exposure line stop
    exposure=$(systemd-analyze security --offline=yes "$W/vellgard.service" 2>&1 |
        sed -n 's/^→ Overall exposure level for vellgard.service: \([0-9.]*\) .*/\1/p')
    [ -n "$exposure" ] && [ "$(echo "$exposure <= 1.5" | bc)" = 1 ] || fail "exposure '$exposure'"
    for line in Type=notify Restart=always 'ExecReload=/bin/kill -HUP $MAINPID' Requires=vellgard.socket \
        After=vellgard.socket Environment=VELLGARD_RELOAD_ON_HUP=1 Environment=VELLGARD_SHUTDOWN_GRACE=PT10S; do
        grep -qxF -- "$line" "$W/vellgard.service" || fail "vellgard.service lacks $line"
    done
    stop=$(sed -n 's/^TimeoutStopSec=//p' "$W/vellgard.service")
    [ "${stop%s}" -gt 10 ] || fail "TimeoutStopSec=$stop is not above the grace of 10 s"
    [ "$(sed -n 's/^ListenStream=//p' "$W/vellgard.socket")" = /run/vellgard/auth.sock ] || fail "ListenStream"
    grep -qxF 'SocketMode=0660' "$W/vellgard.socket" || fail "SocketMode"
    grep -qx 'SocketGroup=[a-z-]*' "$W/vellgard.socket" || fail "SocketGroup"
    grep -qxF '#ListenStream=127.0.0.1:3000' "$W/vellgard.socket" || fail "no TCP example"
    pass "vellgard.service and vellgard.socket verify; exposure $exposure"
}

# The service under the unit's system call filter, as far as it can be checked without systemd:
# every call it makes while it starts, serves both kinds of socket and the metrics, loses NATS
# and finds it again, and ends, is one that the filter allows, and it never maps memory that
# MemoryDenyWriteExecute=yes would refuse.
case_syscall_filter() {
    command -v strace >/dev/null || { echo "skip: no strace"; exit 77; }
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    fresh_output
    VELLGARD_METRICS_ADDR=127.0.0.1:9464 VELLGARD_LISTEN="127.0.0.1:3000,unix:$W/auth.sock" \
        strace -f -qq -o "$W/trace" "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err" &
    PIDS+=($!)
    SVC_PID=$!
    wait_line "Serving metrics"
    local id i
    id=$("$SESSIONS" create alice) || fail "create"
    for i in 1 2; do
        request -H "Cookie: taliro-pmx-session=$id"
        [ "$STATUS" = 200 ] || fail "live session: $STATUS"
        curl -s -m 10 -o /dev/null --unix-socket "$W/auth.sock" http://auth/
        curl -s -m 10 -o /dev/null http://127.0.0.1:9464/metrics
    done
    stop_nats
    request -H "Cookie: taliro-pmx-session=$id"
    start_nats
    for ((i = 0; i < 100; i++)); do
        request -H "Cookie: taliro-pmx-session=$id"
        [ "$STATUS" = 200 ] && break
        sleep 0.1
    done
    [ "$STATUS" = 200 ] || fail "after NATS came back: $STATUS"
    kill -TERM "$(pgrep -P "$SVC_PID")"
    wait "$SVC_PID"
    local refused
    refused=$("$PY" "$HERE/syscall_filter.py" "$DEPLOY/vellgard.service" "$W/trace") || fail "syscall_filter.py"
    [ -z "$refused" ] || fail "what the unit refuses: $refused"
    pass "$(sed -E 's/^[0-9]+ +//' "$W/trace" | grep -oE '^[a-z0-9_]+\(' | sort -u | wc -l) distinct system calls, all allowed by the unit's filter, and no memory both writable and executable"
}

# The service restarted 10 times under a paced load through nginx, its listening socket held by
# a parent as a socket unit holds it: no answer but 200 and 401, no connection error.
case_restarts() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_backend
    start_nginx
    local id rc
    id=$("$SESSIONS" create alice) || fail "create"
    "$PY" "$HERE/restarts.py" "$VELLGARD" "$W/config.yml" "$id" "$SITE" 10 240 "$W" "$AUTH_SOCKET"
    rc=$?
    [ $rc = 77 ] && exit 77
    [ $rc = 0 ] || { tail -n 5 "$W"/svc*.out >&2; fail "restarts under load"; }
    pass "10 restarts under load: every answer 200 or 401"
}

"case_$CASE"
