#!/usr/bin/env bash
# run_case.sh CASE VELLGARD VELLGARD_SESSION: the token's settings on the real binaries, run
# inside `unshare -n` (see tests/blackbox/lib.sh).
. "$(dirname "$0")/../blackbox/case.sh"
KEY='s3cr"et key, long enough: 32 bytes'

# raw_config VEXOR_PSK_LINE: a configuration whose key line is written as given.
raw_config() {
    printf 'auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n%s\n' "$1" >"$W/config.yml"
}

# token_of ID: the token the service hands out for the session (STATUS 200 expected).
token_of() {
    auth_request "$1"
    [ "$STATUS" = 200 ] || fail "status $STATUS for $1"
    sed -n 's/^[Aa]uthorization: Vexor //p' <<<"$HEADERS"
}

stop_service() { kill "$SVC_PID" 2>/dev/null; wait "$SVC_PID" 2>/dev/null; }

case_empty_key() {
    local line
    for line in 'vexor_psk:' 'vexor_psk: ""' "vexor_psk: ''"; do
        raw_config "  $line"
        ends_after_print "Error: auth.vexor_psk is empty"
    done
    # A one-byte key starts and signs as before.
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    raw_config "  vexor_psk: x"
    start_service
    local id token
    id=$("$SESSIONS" create alice) || fail "create"
    token=$(token_of "$id")
    verify_token "$token" x || fail "one-byte key: signature"
    [ "$(b64url_decode "${token%%.*}")" = '{"typ":"JWT","alg":"HS256"}' ] || fail "header"
    pass "an empty key ends start-up; a one-byte key signs"
}

case_bad_values() {
    write_config PT30M PT8H "$KEY"
    openssl genpkey -algorithm ed25519 -out "$W/ed.pem" 2>/dev/null
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$W/rsa.pem" 2>/dev/null
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$W/p384.pem" 2>/dev/null
    openssl pkey -in "$W/ed.pem" -pubout -out "$W/public.pem"
    openssl pkey -in "$W/ed.pem" -aes128 -passout pass:secret -out "$W/encrypted.pem"
    cp "$W/ed.pem" "$W/unreadable.pem"
    chmod 000 "$W/unreadable.pem"
    # Key files that someone else could replace, that are not files, or that hold two keys.
    install -m 0664 "$W/ed.pem" "$W/group-writable.pem"
    install -m 0666 "$W/ed.pem" "$W/world-writable.pem"
    cat "$W/ed.pem" "$W/p384.pem" >"$W/two.pem"
    chmod 0600 "$W/two.pem"
    mkfifo -m 0600 "$W/fifo.pem"
    local rows=(
        "VELLGARD_SIGNING_KEYS=$W/group-writable.pem|Error: VELLGARD_SIGNING_KEYS file $W/group-writable.pem can be written by users other than its owner (mode 0664); allow writing to the owner only"
        "VELLGARD_SIGNING_KEYS=$W/ed.pem,$W/world-writable.pem|Error: VELLGARD_SIGNING_KEYS file $W/world-writable.pem can be written by users other than its owner (mode 0666); allow writing to the owner only"
        "VELLGARD_SIGNING_KEYS=$W/two.pem|Error: VELLGARD_SIGNING_KEYS file $W/two.pem holds more than one private key"
        "VELLGARD_SIGNING_KEYS=$W/fifo.pem|Error: VELLGARD_SIGNING_KEYS file $W/fifo.pem is not a regular file"
        "VELLGARD_SIGNING_KEYS=/dev/zero|Error: VELLGARD_SIGNING_KEYS file /dev/zero is not a regular file"
        "VELLGARD_SIGNING_KEYS=$W/nope.pem|Error: cannot read VELLGARD_SIGNING_KEYS file $W/nope.pem

Caused by:
    No such file or directory (os error 2)"
        "VELLGARD_SIGNING_KEYS=$W|Error: cannot read VELLGARD_SIGNING_KEYS file $W

Caused by:
    Is a directory (os error 21)"
        "VELLGARD_SIGNING_KEYS=$W/rsa.pem|Error: VELLGARD_SIGNING_KEYS file $W/rsa.pem holds a key of type RSA, not Ed25519 or ECDSA P-256"
        "VELLGARD_SIGNING_KEYS=$W/ed.pem,$W/p384.pem|Error: VELLGARD_SIGNING_KEYS file $W/p384.pem holds a key of type EC secp384r1, not Ed25519 or ECDSA P-256"
        "VELLGARD_SIGNING_KEYS=$W/public.pem|Error: VELLGARD_SIGNING_KEYS file $W/public.pem holds no unencrypted PEM private key"
        "VELLGARD_SIGNING_KEYS=$W/encrypted.pem|Error: VELLGARD_SIGNING_KEYS file $W/encrypted.pem holds no unencrypted PEM private key"
        "VELLGARD_SIGNING_KEYS=$W/config.yml|Error: VELLGARD_SIGNING_KEYS file $W/config.yml holds no unencrypted PEM private key"
        "VELLGARD_SIGNING_KEYS=$W/ed.pem,|Error: invalid VELLGARD_SIGNING_KEYS

Caused by:
    an empty entry in the list"
        "VELLGARD_SIGNING_KEYS=$W/ed.pem, $W/ed.pem|Error: VELLGARD_SIGNING_KEYS names one key twice: $W/ed.pem and $W/ed.pem"
        "VELLGARD_TOKEN_ISSUER=$(printf 'a\tb')|Error: VELLGARD_TOKEN_ISSUER must be printable ASCII text"
        "VELLGARD_TOKEN_AUDIENCE=host|Error: VELLGARD_TOKEN_AUDIENCE must be forwarded-host"
    )
    # Run as root, the service reads any file: the unreadable row needs another user.
    if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
        local rc
        chmod 755 "$W"
        chmod 644 "$W/config.yml"
        env VELLGARD_SIGNING_KEYS="$W/unreadable.pem" setpriv --reuid=nobody --regid=nogroup --clear-groups \
            "$VELLGARD" -c "$W/config.yml" >"$W/svc.out" 2>"$W/svc.err"; rc=$?
        [ $rc -eq 1 ] && [ "$(cat "$W/svc.err")" = "Error: cannot read VELLGARD_SIGNING_KEYS file $W/unreadable.pem

Caused by:
    Permission denied (os error 13)" ] || fail "unreadable key: $rc $(cat "$W/svc.err")"
    fi
    local row
    for row in "${rows[@]}"; do
        ends_after_print "${row#*|}" "${row%%|*}"
    done
    grep -q 'PRIVATE KEY\|MC4CAQAw' "$W/svc.err" "$W/svc.out" && fail "key material printed"
    pass "bad values of the token's variables (${#rows[@]} rows and an unreadable file)"
}

case_asymmetric() {
    openssl genpkey -algorithm ed25519 -out "$W/ed.pem" 2>/dev/null
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$W/ec.pem" 2>/dev/null
    openssl genpkey -algorithm ed25519 -out "$W/other-ed.pem" 2>/dev/null
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$W/other-ec.pem" 2>/dev/null
    "$SESSIONS" jwks "$W/ed.pem" "$W/ec.pem" >"$W/both.json" || fail "jwks"
    # Other keys of the same types under the kids of ours: only the signature can tell them apart.
    "$SESSIONS" jwks "$W/other-ed.pem" "$W/other-ec.pem" |
        jq -c --slurpfile ours "$W/both.json" '.keys |= [range(length) as $i | .[$i] | .kid = $ours[0].keys[$i].kid]' \
        >"$W/other.json" || fail "jwks of the other keys"
    [ "$(jq -r '[.keys[] | .kty + " " + .crv + " " + .alg + " " + .use] | join(",")' "$W/both.json")" = \
        "OKP Ed25519 EdDSA sig,EC P-256 ES256 sig" ] || fail "jwks: $(cat "$W/both.json")"
    [ "$(wc -l <"$W/both.json")" = 1 ] || fail "jwks is not one compact line"
    local rc
    "$SESSIONS" jwks "$W/nope.pem" 2>"$W/err"; rc=$?
    [ $rc -eq 1 ] && [ "$(cat "$W/err")" = "error: cannot read key file $W/nope.pem: No such file or directory (os error 2)" ] \
        || fail "jwks of a missing file: $rc $(cat "$W/err")"

    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    local id token first alg out
    id=$("$SESSIONS" create alice) || fail "create"
    # A key file that every user can read is used, with a warning.
    chmod 0644 "$W/ec.pem"
    for first in ed ec; do
        alg=EdDSA
        [ $first = ec ] && alg=ES256
        local list="$W/ed.pem,$W/ec.pem"
        [ $first = ec ] && list="$W/ec.pem, $W/ed.pem"
        VELLGARD_SIGNING_KEYS=$list start_service
        [ "$(untimed "$W/svc.out" | grep -c '^\[WARN\]')" = 1 ] && untimed "$W/svc.out" | grep -qxF \
            "[WARN] [vellgard] - VELLGARD_SIGNING_KEYS file $W/ec.pem can be read by every user; allow reading to its owner and group only" \
            || fail "no warning for the readable key: $(cat "$W/svc.out")"
        token=$(token_of "$id")
        out=$($PY "$HERE/verify_jwks.py" "$W/both.json" "$token") || fail "$alg token does not verify: $token"
        local kid
        kid=$(jq -r ".keys[] | select(.alg == \"$alg\") | .kid" "$W/both.json")
        [ "$(head -n 1 <<<"$out")" = "{\"typ\":\"JWT\",\"alg\":\"$alg\",\"kid\":\"$kid\"}" ] || fail "$alg header: $out"
        jq -e -c 'keys_unsorted == ["sub","real_user","exp","iat"] and .sub == "alice" and .real_user == null
                  and .exp == .iat + 10' <<<"$(tail -n 1 <<<"$out")" >/dev/null || fail "$alg claims: $out"
        $PY "$HERE/verify_jwks.py" --any-kid "$W/other.json" "$token" 2>/dev/null; rc=$?
        [ $rc -eq 1 ] || fail "$alg token under another key: exit $rc"
        # The served JWK Set: the tool's document (keys in the configured order), GET and HEAD.
        local served jwks_url=http://127.0.0.1:3000/.well-known/jwks.json
        served=$(curl -s -m 10 -D "$W/jwks.headers" "$jwks_url") || fail "jwks route"
        local expected
        expected=$(cat "$W/both.json")
        [ $first = ec ] && expected=$("$SESSIONS" jwks "$W/ec.pem" "$W/ed.pem")
        [ "$served" = "$expected" ] || fail "served jwks differs from the tool's: $served"
        tr -d '\r' <"$W/jwks.headers" | grep -qx 'HTTP/1.1 200 OK' || fail "jwks status: $(cat "$W/jwks.headers")"
        tr -d '\r' <"$W/jwks.headers" | grep -qix 'content-type: application/json' || fail "jwks type"
        tr -d '\r' <"$W/jwks.headers" | grep -qix 'cache-control: max-age=300' || fail "jwks cache-control"
        [ "$(curl -s -m 10 -I -o /dev/null -w '%{http_code} %{size_download}' "$jwks_url")" = "200 0" ] || fail "jwks HEAD"
        curl -s -m 10 -X POST -D - -o /dev/null "$jwks_url" | tr -d '\r' | grep -qx 'Allow: GET,HEAD' || fail "jwks POST"
        stop_service
    done
    pass "EdDSA and ES256 tokens verify against the served JWKS (the tool's document) with PyJWT, not against another key"
}

case_issuer_audience() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config PT30M PT8H "$KEY"
    local id token
    id=$("$SESSIONS" create alice) || fail "create"

    start_service
    [ "$(curl -s -m 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/.well-known/jwks.json)" = 404 ] \
        || fail "jwks path without signing keys"
    token=$(token_of "$id")
    jq -e 'has("iss") or has("aud") | not' <<<"$(b64url_decode "$(cut -d. -f2 <<<"$token")")" >/dev/null \
        || fail "iss or aud without the settings"
    stop_service

    VELLGARD_TOKEN_ISSUER='https://auth.example/"v"' start_service
    token=$(token_of "$id")
    verify_token "$token" "$KEY" || fail "HS256 signature with an issuer"
    b64url_decode "$(cut -d. -f2 <<<"$token")" | grep -q ',"iat":[0-9]*,"iss":"https://auth.example/\\"v\\""}$' \
        || fail "claims: $(b64url_decode "$(cut -d. -f2 <<<"$token")")"
    stop_service

    # Fail closed: under the audience setting a request without X-Forwarded-Host gets 401, counted.
    VELLGARD_TOKEN_AUDIENCE=forwarded-host VELLGARD_METRICS_ADDR=127.0.0.1:9100 start_service
    auth_request "$id"
    [ "$STATUS" = 401 ] || fail "no X-Forwarded-Host: status $STATUS"
    grep -qi '^authorization:' <<<"$HEADERS" && fail "a token without an audience"
    curl -s -m 10 http://127.0.0.1:9100/metrics | grep -q '^vellgard_auth_requests_total{outcome="no_audience"} 1$' \
        || fail "no_audience not counted"
    # With the field: the audience is the site's host, after the specified claims.
    request -H "Cookie: taliro-pmx-session=$id" -H "X-Forwarded-Host: app.example:8443"
    [ "$STATUS" = 200 ] || fail "with X-Forwarded-Host: status $STATUS"
    token=$(sed -n 's/^[Aa]uthorization: Vexor //p' <<<"$HEADERS")
    verify_token "$token" "$KEY" || fail "HS256 signature with an audience"
    b64url_decode "$(cut -d. -f2 <<<"$token")" | grep -q ',"iat":[0-9]*,"aud":"app.example:8443"}$' \
        || fail "aud claim: $(b64url_decode "$(cut -d. -f2 <<<"$token")")"
    # Two field lines leave the site in doubt: refused.
    request -H "Cookie: taliro-pmx-session=$id" -H "X-Forwarded-Host: a.example" -H "X-Forwarded-Host: b.example"
    [ "$STATUS" = 401 ] || fail "two X-Forwarded-Host lines: status $STATUS"
    pass "iss exact when set, absent otherwise; aud is X-Forwarded-Host; none usable refused and counted"
}

"case_$CASE"
