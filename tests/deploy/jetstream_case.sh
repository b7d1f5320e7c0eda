#!/usr/bin/env bash
# jetstream_case.sh VELLGARD VELLGARD_SESSION, inside `unshare -n` as root: Debian's stock
# /etc/nats-server.conf has no JetStream, and vellgard-session init then only says "No
# responders available for request"; with the block deploy/README.md tells to add, init makes
# the bucket and the service starts. Runs as the server's own user nats, as Debian's unit does.
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../blackbox/lib.sh"

getent passwd nats >/dev/null || { echo "skip: no user nats (Debian's nats-server package)"; exit 77; }
dpkg -V nats-server 2>/dev/null | grep -q nats-server.conf && { echo "skip: /etc/nats-server.conf was edited"; exit 77; }
BLOCK='jetstream {
  store_dir: "/var/lib/nats-server"
}'
grep -qF "$(printf '%s\n' "$BLOCK" | sed -n 2p)" "$HERE/../../deploy/README.md" || fail "deploy/README.md no longer shows the block"
chmod 0755 "$W"

start_stock() { # CONF: nats-server as user nats, as the unit starts it
    setpriv --reuid=nats --regid=nats --init-groups -- nats-server -c "$1" >>"$W/nats.log" 2>&1 &
    NATS_PID=$!
    PIDS+=("$NATS_PID")
    wait_port 4222 100 || fail "nats-server did not start: $(tail -5 "$W/nats.log")"
}

cp /etc/nats-server.conf "$W/stock.conf"
start_stock "$W/stock.conf"
out=$("$SESSIONS" init 2>&1) && fail "init succeeded without JetStream: $out"
grep -q "No responders available for request" <<<"$out" || fail "init without JetStream: $out"
stop_nats
pass "stock configuration: init says only: $out"

# The documented change, with the store directory pointed into the test's folder.
install -d -m 0750 -o nats -g nats "$W/store"
{ cat /etc/nats-server.conf; printf '%s\n' "$BLOCK" | sed "s#/var/lib/nats-server#$W/store#"; } >"$W/js.conf"
start_stock "$W/js.conf"
"$SESSIONS" init >"$W/init.out" 2>&1 || fail "init with JetStream: $(cat "$W/init.out")"
write_config PT30M PT8H jetstream-key
start_service
id=$("$SESSIONS" create alice) || fail "create"
auth_request "$id"
[ "$STATUS" = 200 ] || fail "session: $STATUS"
[ -n "$(find "$W/store" -user nats -type f | head -1)" ] || fail "no JetStream files of user nats in the store"
pass "with the jetstream block: bucket made, session accepted, store written by user nats"
