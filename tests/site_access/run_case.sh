#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: the login redirect, the access rules and the user
# fields with the real binaries, inside `unshare -n`.
. "$(dirname "$0")/../blackbox/case.sh"

KEY='site key'
PAGE='text/html,application/xhtml+xml,*/*;q=0.8'

# Starts nats-server with the bucket and the service with the given settings (VAR=VALUE...).
serve_with() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    start_service "$@"
}
header() { grep -i "^$1: " <<<"$HEADERS" | sed 's/^[^:]*: //'; }
live() { # USER [EXTRA JSON MEMBERS]: stores a live session, prints its id
    local id=sess-$RANDOM$RANDOM
    "$SESSIONS" put "$id" "{\"username\":\"$1\",\"valid\":true,\"atime\":\"$(iso_utc now)\",\"ctime\":\"$(iso_utc '-1 min')\"${2:-}}" >/dev/null || fail "put"
    echo "$id"
}

case_redirect() {
    serve_with VELLGARD_LOGIN_URL=https://auth.example.com/login VELLGARD_REDIRECT_DOMAINS=example.com
    local traefik=(-H "Accept: $PAGE" -H 'X-Forwarded-Proto: https' -H 'X-Forwarded-Host: app.example.com'
        -H 'X-Forwarded-Uri: /x/page?y=1&z=%20')
    local rd='https://auth.example.com/login?rd=https%3A%2F%2Fapp.example.com%2Fx%2Fpage%3Fy%3D1%26z%3D%2520'
    request "${traefik[@]}"
    [ "$STATUS" = 302 ] && [ -z "$BODY" ] && [ "$(header location)" = "$rd" ] || fail "browser: $STATUS $HEADERS"
    # An expired session too, its body dropped; a live one is let in.
    "$SESSIONS" put old "{\"username\":\"u\",\"valid\":true,\"atime\":\"$(iso_utc '-31 min')\",\"ctime\":\"$(iso_utc '-1 hour')\"}" >/dev/null
    request "${traefik[@]}" -H 'Cookie: taliro-pmx-session=old'
    [ "$STATUS" = 302 ] && [ -z "$BODY" ] && [ "$(header location)" = "$rd" ] || fail "expired: $STATUS $BODY"
    request "${traefik[@]}" -H "Cookie: taliro-pmx-session=$(live alice)"
    [ "$STATUS" = 200 ] && [ -n "$(header authorization)" ] && [ -z "$(header location)" ] || fail "live: $STATUS"
    # nginx: the 401 with its body, carrying the Location for error_page.
    request -H "Accept: $PAGE" -H 'X-Original-URL: https://wiki.example.com/a?b' -H 'Cookie: taliro-pmx-session=old'
    [ "$STATUS" = 401 ] && [ "$BODY" = "Expired session" ] &&
        [ "$(header location)" = 'https://auth.example.com/login?rd=https%3A%2F%2Fwiki.example.com%2Fa%3Fb' ] ||
        fail "nginx form: $STATUS $BODY $HEADERS"
    # Hosts outside the trusted domains, and URLs that could point elsewhere: no rd.
    local host uri
    for host in evil-example.com example.com.evil.net 'app.example.com@evil.net' 'evil.net\\.example.com'; do
        request -H "Accept: $PAGE" -H 'X-Forwarded-Proto: https' -H "X-Forwarded-Host: $host" -H 'X-Forwarded-Uri: /'
        [ "$STATUS" = 302 ] && [ "$(header location)" = https://auth.example.com/login ] || fail "host $host: $(header location)"
    done
    for uri in 'http://evil.net/' '\\evil.net' "/$(head -c 5000 /dev/zero | tr '\0' a)"; do
        request -H "Accept: $PAGE" -H 'X-Forwarded-Proto: https' -H 'X-Forwarded-Host: app.example.com' -H "X-Forwarded-Uri: $uri"
        [ "$STATUS" = 302 ] && [ "$(header location)" = https://auth.example.com/login ] || fail "uri ${uri:0:20}: $(header location)"
    done
    request -H "Accept: $PAGE" -H 'X-Forwarded-Proto: javascript' -H 'X-Forwarded-Host: app.example.com' -H 'X-Forwarded-Uri: /'
    [ "$STATUS" = 302 ] && [ "$(header location)" = https://auth.example.com/login ] || fail "scheme: $(header location)"
    request -H "Accept: $PAGE" -H 'X-Original-URL: https://u:p@app.example.com/'
    [ "$STATUS" = 401 ] && [ "$(header location)" = https://auth.example.com/login ] || fail "userinfo: $(header location)"
    # API clients, HEAD and requests without the forwarding fields keep the 401.
    request -H 'Accept: application/json' -H 'X-Forwarded-Proto: https' -H 'X-Forwarded-Host: app.example.com' -H 'X-Forwarded-Uri: /'
    [ "$STATUS" = 401 ] && [ -z "$(header location)" ] || fail "API client: $STATUS"
    request -I "${traefik[@]}"
    [ "$STATUS" = 401 ] && [ -z "$(header location)" ] || fail "HEAD: $STATUS"
    request -H "Accept: $PAGE"
    [ "$STATUS" = 401 ] && [ -z "$(header location)" ] || fail "no forwarding fields: $STATUS"
    pass "browsers sent to the login page, rd only for trusted hosts, every other refusal a 401"
}

rules_file() { # NAME: the rules of the case, alice's wiki and the payroll group
    cat >"$W/$1.yml" <<'YAML'
default: deny
rules:
  - host: wiki.example.com
    paths: [/admin]
    allow: { groups: [admins] }
  - host: wiki.example.com
    allow: { users: [alice, bob, carol] }
  - host: "*.example.com"
    deny: true
YAML
}

case_rules() {
    rules_file rules
    serve_with VELLGARD_ACCESS_RULES="$W/rules.yml" VELLGARD_USER_HEADERS=1 VELLGARD_METRICS_ADDR=127.0.0.1:9464 \
        VELLGARD_RELOAD_ON_HUP=1
    wait_port 9464 100 || fail "metrics port"
    local alice bob carol odd before
    alice=$(live alice ',"groups":["admins","x y"]')
    bob=$(live bob)
    carol=$(live carol ',"groups":"admins"')
    odd=$(live dave ',"groups":["a,b"]')
    at() { request -H "X-Forwarded-Host: $1" -H "X-Forwarded-Uri: $2" -H "Cookie: taliro-pmx-session=$3"; }
    at wiki.example.com /admin/users "$alice"
    [ "$STATUS" = 200 ] && [ "$(header remote-user)" = alice ] && [ "$(header remote-groups)" = 'admins,x y' ] ||
        fail "alice: $STATUS $HEADERS"
    before=$("$SESSIONS" show "$bob")
    for uri in /admin /%61dmin /x/../admin //admin '/admin?x'; do
        at WIKI.example.com "$uri" "$bob"
        [ "$STATUS" = 403 ] && [ "$BODY" = Forbidden ] && [ -z "$(header authorization)" ] &&
            [ -z "$(header remote-user)" ] || fail "bob at $uri: $STATUS $BODY"
    done
    at wiki.example.com /page "$bob"
    [ "$STATUS" = 200 ] && [ "$(header remote-user)" = bob ] && [ -z "$(header remote-groups)" ] || fail "bob's page"
    at pay.example.com / "$alice"
    [ "$STATUS" = 403 ] || fail "wildcard deny: $STATUS"
    at other.net / "$alice"
    [ "$STATUS" = 403 ] || fail "default deny: $STATUS"
    auth_request "$alice"
    [ "$STATUS" = 403 ] || fail "no host: $STATUS"
    # Malformed groups count as none, logged once; a group that cannot travel refuses the session.
    at wiki.example.com /admin "$carol"
    at wiki.example.com /admin "$carol"
    [ "$STATUS" = 403 ] || fail "carol's malformed groups: $STATUS"
    [ "$(grep -c 'Session groups are not a list of strings' "$W/svc.out")" = 1 ] || fail "groups warning not once"
    at wiki.example.com / "$odd"
    [ "$STATUS" = 401 ] && grep -q '\[WARN\] \[vellgard\] - Username or groups cannot be carried in a header field' "$W/svc.out" ||
        fail "unsafe group: $STATUS"
    # No refresh after a 403: bob's record is as it was once the accepted requests' refreshes ended.
    local i
    for ((i = 0; i < 100; i++)); do [ "$(metric 'vellgard_refreshes_total{result="stored"}')" = 2 ] && break; sleep 0.05; done
    [ "$(metric 'vellgard_refreshes_total{result="stored"}')" = 2 ] || fail "refreshes: $(metric 'vellgard_refreshes_total{result="stored"}')"
    [ "$(metric 'vellgard_auth_requests_total{outcome="forbidden"}')" = 10 ] || fail "forbidden count"
    [ "$("$SESSIONS" show "$bob")" != "$before" ] || fail "bob's accepted request did not refresh"

    # Reloads under a steady stream of alice's checks: a new file is taken, a bad one keeps the rules.
    (for ((i = 0; i < 300; i++)); do
        curl -s -o /dev/null -w '%{http_code}\n' -H 'X-Forwarded-Host: wiki.example.com' -H 'X-Forwarded-Uri: /' \
            -H "Cookie: taliro-pmx-session=$alice" http://127.0.0.1:3000/
    done >"$W/statuses") &
    local load=$!
    sed -i 's/users: \[alice, bob, carol\]/users: [alice, carol]/' "$W/rules.yml"
    kill -HUP "$SVC_PID"
    wait_line "Configuration reloaded from"
    printf 'default: deny\nrules:\n  - host: a.example\n' >"$W/rules.yml"
    kill -HUP "$SVC_PID"
    wait_line "Configuration not reloaded, the settings stay as they were: invalid VELLGARD_ACCESS_RULES file $W/rules.yml: rule 1: a rule needs exactly one policy: allow or deny"
    wait "$load"
    [ "$(sort -u "$W/statuses")" = 200 ] && [ "$(wc -l <"$W/statuses")" = 300 ] || fail "checks across reloads: $(sort | uniq -c <"$W/statuses")"
    at wiki.example.com /page "$bob"
    [ "$STATUS" = 403 ] || fail "the reloaded rules: $STATUS"
    at wiki.example.com /page "$alice"
    [ "$STATUS" = 200 ] || fail "the kept rules: $STATUS"
    kill -0 "$SVC_PID" || fail "service died"
    pass "first matching rule, 403 without token or refresh, user fields, reloads"
}

case_bad_values() {
    write_config PT30M PT8H "$KEY"
    rules_file good
    printf 'default: deny\nrules:\n  - host: a.example\n    allow: {}\n' >"$W/none.yml"
    printf 'default: deny\nrules: [\n' >"$W/syntax.yml"
    mkfifo "$W/fifo.yml"
    ends_after_print $'Error: invalid VELLGARD_LOGIN_URL\n\nCaused by:\n    not an absolute URL' VELLGARD_LOGIN_URL=/login
    ends_after_print $'Error: invalid VELLGARD_LOGIN_URL\n\nCaused by:\n    the scheme must be http or https' \
        VELLGARD_LOGIN_URL=ftp://auth.example.com/
    ends_after_print $'Error: invalid VELLGARD_LOGIN_URL\n\nCaused by:\n    the URL must not hold a user or password' \
        VELLGARD_LOGIN_URL=https://u:hunter2@auth.example.com/
    ends_after_print 'Error: VELLGARD_REDIRECT_DOMAINS is set but VELLGARD_LOGIN_URL is not' VELLGARD_REDIRECT_DOMAINS=example.com
    ends_after_print $'Error: invalid VELLGARD_REDIRECT_DOMAINS\n\nCaused by:\n    "*.example.com" is not a domain name' \
        VELLGARD_LOGIN_URL=https://auth.example.com/ 'VELLGARD_REDIRECT_DOMAINS=example.org,*.example.com'
    ends_after_print 'Error: VELLGARD_USER_HEADERS must be 0 or 1' VELLGARD_USER_HEADERS=yes
    ends_after_print $'Error: cannot read VELLGARD_ACCESS_RULES file '"$W"$'/absent.yml\n\nCaused by:\n    No such file or directory (os error 2)' \
        VELLGARD_ACCESS_RULES="$W/absent.yml"
    ends_after_print $'Error: invalid VELLGARD_ACCESS_RULES file '"$W"$'/none.yml\n\nCaused by:\n    rule 1: "allow" names no user and no group: the rule would match nobody' \
        VELLGARD_ACCESS_RULES="$W/none.yml"
    ends_after_print "Error: VELLGARD_ACCESS_RULES file $W/fifo.yml is not a regular file" VELLGARD_ACCESS_RULES="$W/fifo.yml"
    env VELLGARD_ACCESS_RULES="$W/syntax.yml" "$VELLGARD" -c "$W/config.yml" >/dev/null 2>"$W/svc.err" && fail "syntax accepted"
    grep -q "^Error: invalid VELLGARD_ACCESS_RULES file $W/syntax.yml$" "$W/svc.err" && grep -q 'line' "$W/svc.err" ||
        fail "syntax: $(cat "$W/svc.err")"
    grep -rq hunter2 "$W"/svc.* && fail "a password was printed"
    pass "bad values end start-up with their reports"
}

"case_$CASE"
