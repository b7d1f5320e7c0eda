#!/usr/bin/env bash
# commands_case.sh SOURCE_DIR VELLGARD_SESSION (as root): commands of the documents run as they
# are written, with only their folders (and the service's group) pointed into the test's own:
#   - README's key drawing: the key files pass `vellgard-session check` as the group's user;
#   - deploy/README's export under umask 077 makes a file only its owner reads (a stand-in for
#     the tool, since there is no server here);
#   - the changelog names the 0.3.0 features.
set -u
SRC=$1
SESSIONS=$2
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
chmod 0755 "$W"
fail() { echo "FAIL: $*" >&2; exit 1; }
# block FILE START [LANGUAGE]: the lines of the first ```LANGUAGE (sh) block after the line matching START
block() { awk -v start="$2" -v fence="\`\`\`${3:-sh}" 'found == 0 && $0 ~ start { found = 1; next }
    found == 1 && $0 == fence { found = 2; next } found == 2 && /^```$/ { exit } found == 2 { print }' "$1"; }

# The service's group: "nogroup" in place of "vellgard", its user "nobody".
commands=$(block "$SRC/README.md" '^Draw keys with openssl')
[ "$(grep -c . <<<"$commands")" = 4 ] || fail "the key drawing block: $commands"
sed -e "s#/etc/vellgard/#$W/#g" -e 's/^chgrp vellgard /chgrp nogroup /' <<<"$commands" >"$W/draw.sh"
bash -e "$W/draw.sh" || fail "the key drawing commands: $(cat "$W/draw.sh")"
printf 'auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: "k"\n' >"$W/config.yml"
chmod 0644 "$W/config.yml"
for key in token-ed25519.pem token-p256.pem; do
    out=$(env -i PATH="$PATH" VELLGARD_SIGNING_KEYS="$W/$key" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$SESSIONS" check --config "$W/config.yml" 2>&1)
    [ "$out" = ok ] || fail "$key as the group's user: $out"
    [ "$(stat -c '%a %U %G' "$W/$key")" = "640 root nogroup" ] || fail "$key: $(stat -c '%a %U %G' "$W/$key")"
done
# Without the two last lines the service could not read them: what the documents warn of.
head -n 1 <<<"$commands" | sed "s#/etc/vellgard/#$W/bare-#" | bash -e || fail "genpkey alone"
out=$(env -i PATH="$PATH" VELLGARD_SIGNING_KEYS="$W/bare-token-ed25519.pem" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$SESSIONS" check --config "$W/config.yml" 2>&1)
grep -q 'Permission denied (os error 13)' <<<"$out" || fail "a key without its group: $out"
echo "ok: README's key drawing commands give files the service's group reads (and nobody else)"

commands=$(block "$SRC/deploy/README.md" '^Export under')
grep -q 'umask 077' <<<"$commands" || fail "the export block: $commands"
# vellgard-session export stands in as a command that prints; the file's mode is the point.
sed -e "s#vellgard-session export#echo '{}'#" -e "s#/var/backups/#$W/#g" <<<"$commands" | bash -e || fail "export block"
[ "$(stat -c %a "$W"/vellgard-sessions-*.jsonl)" = 600 ] || fail "export file mode: $(stat -c %a "$W"/vellgard-sessions-*.jsonl)"
echo "ok: the export under umask 077 is readable by its owner only"

# The switch's verifier, as deploy/README gives it, against the tokens of both kinds.
block "$SRC/deploy/README.md" '^### Switching from HS256 to EdDSA' python >"$W/verifier.py"
grep -q '^def verifier(secret, jwks_text):' "$W/verifier.py" || fail "the switch's verifier: $(cat "$W/verifier.py")"
openssl genpkey -algorithm ed25519 -out "$W/switch.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$W/other.pem" 2>/dev/null
"$SESSIONS" jwks "$W/switch.pem" >"$W/switch.jwks" || fail "jwks"
/usr/bin/python3 - "$W/verifier.py" "$W/switch.jwks" "$W/switch.pem" "$W/other.pem" <<'PYEOF' || fail "the switch's verifier"
import json, sys, time
import jwt
from cryptography.hazmat.primitives import serialization
exec(open(sys.argv[1]).read())
jwks = open(sys.argv[2]).read()
verify = verifier("old secret", jwks)
kid = json.loads(jwks)["keys"][0]["kid"]
now = int(time.time())
claims = {"sub": "alice", "real_user": None, "exp": now + 10, "iat": now}
hs = jwt.encode(claims, "old secret", algorithm="HS256", headers={"typ": "JWT"})
assert verify(hs)["sub"] == "alice"
key = serialization.load_pem_private_key(open(sys.argv[3], "rb").read(), None)
ed = jwt.encode(claims, key, algorithm="EdDSA", headers={"kid": kid})
assert verify(ed)["sub"] == "alice"
other = serialization.load_pem_private_key(open(sys.argv[4], "rb").read(), None)
for bad in [jwt.encode(claims, other, algorithm="EdDSA", headers={"kid": kid}),
            jwt.encode(claims, "another secret", algorithm="HS256"),
            jwt.encode(dict(claims, exp=now - 60), "old secret", algorithm="HS256")]:
    try:
        verify(bad)
    except jwt.PyJWTError:
        continue
    raise SystemExit("accepted a bad token")
PYEOF
echo "ok: the switch's verifier accepts HS256 and EdDSA tokens and refuses others"

for feature in VELLGARD_SIGNING_KEYS VELLGARD_METRICS_ADDR VELLGARD_RELOAD_ON_HUP VELLGARD_SHUTDOWN_GRACE VELLGARD_LISTEN \
    'vellgard-session check' VELLGARD_STORE_TIMEOUT; do
    grep -qF -- "$feature" "$SRC/packaging/changelog.Debian.in" || fail "the changelog does not name $feature"
done
echo "ok: the changelog names the 0.3.0 features"
