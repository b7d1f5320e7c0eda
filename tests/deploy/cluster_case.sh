#!/usr/bin/env bash
# cluster_case.sh VELLGARD VELLGARD_SESSION, inside `unshare -n -m` as root: the three-node cluster
# of deploy/cluster started from its files (deploy/nats-server.conf with each node's lines, the
# shared cluster.conf, routes.conf written as routes.conf.example says), only the paths pointed
# into the test's folder and each node's 0.0.0.0 given its own loopback address. The nodes'
# host names resolve through a hosts file mounted over /etc/hosts in this mount namespace.
# Then the round trip: the bucket made with three replicas, a session created through one node,
# accepted by the service connected to another, invalidated, refused. And a node without the
# cluster's certificate cannot join.
HERE=$(cd "$(dirname "$0")" && pwd)
DEPLOY=$HERE/../../deploy
. "$HERE/../blackbox/lib.sh"

mount --make-rprivate / 2>/dev/null
T=$W/tls
mkdir -p "$T"
printf '127.0.0.1 localhost\n127.0.0.11 nats-1.example.com\n127.0.0.12 nats-2.example.com\n127.0.0.13 nats-3.example.com\n' >"$W/hosts"
mount --bind "$W/hosts" /etc/hosts || fail "cannot mount the hosts file"

# The CAs, the certificates, the passwords and their bcrypt hashes as deploy/make-nats-files.sh
# makes them; only the rogue's CA below is made here.
sh "$DEPLOY/make-nats-files.sh" -d 2 "$W/made" nats-1.example.com nats-2.example.com nats-3.example.com >/dev/null ||
    fail "make-nats-files.sh"
. "$W/made/passwords.txt"
cp "$W/made/clients-ca.pem" "$W/made/route-ca.pem" "$T/"

# ca NAME; cert CA NAME HOST: a P-256 certificate for HOST, usable as server and client.
ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
        -keyout "$T/$1-key.pem" -out "$T/$1.pem" 2>/dev/null || fail "CA $1"
}
cert() {
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$3" \
        -keyout "$T/$2-key.pem" -out "$T/$2.csr" 2>/dev/null || fail "key $2"
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$3" >"$T/$2.ext"
    openssl x509 -req -in "$T/$2.csr" -CA "$T/$1.pem" -CAkey "$T/$1-key.pem" -CAcreateserial -days 2 \
        -extfile "$T/$2.ext" -out "$T/$2.pem" 2>/dev/null || fail "certificate $2"
}
ca other-ca

# Each node's folder mirrors /etc and /var/lib of its host; its /etc/nats-server/ is the
# script's folder of the node as it is.
for n in 1 2 3; do
    N=$W/node$n
    mkdir -p "$N/etc" "$N/js"
    cp -r "$W/made/nats-$n.example.com" "$N/etc/nats-server"
    paths=(-e "s#\"/etc/nats-server/tls/#\"$N/etc/nats-server/tls/#" -e "s#\"/var/lib/nats-server\"#\"$N/js\"#"
           -e "s#^\( *listen: \)0\.0\.0\.0:#\1127.0.0.1$n:#")
    cat "$DEPLOY/nats-server.conf" "$DEPLOY/cluster/nats-$n.conf" | sed "${paths[@]}" >"$N/etc/nats-server.conf"
    sed "${paths[@]}" "$DEPLOY/cluster/cluster.conf" >"$N/etc/nats-server/cluster.conf"
    grep -q '^SERVICE_PASSWORD: "\$2y\$11\$' "$N/etc/nats-server/passwords.conf" || fail "node $n: no bcrypt hashes"
    grep -q "0\.0\.0\.0" "$N/etc/nats-server.conf" "$N/etc/nats-server/cluster.conf" && fail "node $n: an address left unchanged"
    nats-server -c "$N/etc/nats-server.conf" >"$W/nats$n.log" 2>&1 &
    PIDS+=($!)
done

wait_tcp() { # HOST PORT
    local i
    for ((i = 0; i < 100; i++)); do (: </dev/tcp/"$1"/"$2") 2>/dev/null && return 0; sleep 0.1; done
    return 1
}
for n in 1 2 3; do
    wait_tcp "127.0.0.1$n" 4222 || fail "node $n did not start: $(tail -5 "$W/nats$n.log")"
done

as() { # USER PASSWORD NODE COMMAND...: vellgard-session through NODE as USER
    NATS_URL="tls://nats-$3.example.com:4222" NATS_CA="$T/clients-ca.pem" NATS_USER=$1 NATS_PASSWORD=$2 \
        "$SESSIONS" "${@:4}"
}
# The cluster elects its JetStream leader after the routes are up: init is retried (bounded).
for ((i = 0; i < 60; i++)); do
    as admin "$ADMIN_PASSWORD" 1 init --replicas 3 >"$W/init.out" 2>&1 && break
    sleep 0.5
done
grep -q "ready" "$W/init.out" || fail "init --replicas 3: $(cat "$W/init.out"); $(tail -5 "$W/nats1.log")"
as admin "$ADMIN_PASSWORD" 2 info >"$W/info.out" 2>&1 || fail "info: $(cat "$W/info.out")"
grep -Eq "replicas[: ]+3" "$W/info.out" || fail "info: $(cat "$W/info.out")"
for n in 1 2 3; do
    grep -q "Route connection created" "$W/nats$n.log" || fail "node $n logged no route"
    # (the readiness probes above open client connections without TLS; routes log as rid:)
    grep -E "rid:[0-9]+ - .*(TLS handshake error|[Aa]uthorization)" "$W/nats$n.log" && fail "node $n: a route refused"
done
pass "three nodes from deploy/cluster: routes with TLS and the route user, bucket with 3 replicas"

# The service through node 2, sessions made through node 3.
write_config PT30M PT8H cluster-key
export NATS_URL=tls://nats-2.example.com:4222 NATS_CA=$T/clients-ca.pem NATS_USER=vellgard NATS_PASSWORD=$SERVICE_PASSWORD
start_service
unset NATS_URL NATS_CA NATS_USER NATS_PASSWORD
id=$(as vellgard-session "$SESSION_PASSWORD" 3 create alice) || fail "create through node 3"
auth_request "$id"
[ "$STATUS" = 200 ] || fail "live session: $STATUS"
token=$(sed -n 's/^[Aa]uthorization: Vexor //p' <<<"$HEADERS")
verify_token "$token" cluster-key || fail "token does not verify"
as vellgard-session "$SESSION_PASSWORD" 1 invalidate "$id" >/dev/null || fail "invalidate through node 1"
auth_request "$id"
[ "$STATUS" = 401 ] || fail "invalidated session: $STATUS"
pass "round trip: created through node 3, accepted through node 2, invalidated through node 1, refused"

# A rolling restart under the running service, one node at a time as deploy/README.md says: stop
# it as Debian's unit does (SIGINT), start it again, wait until it serves the bucket, then the
# next. The service keeps (or regains within its reconnect) accepting the live session.
id=$(as vellgard-session "$SESSION_PASSWORD" 3 create bob) || fail "create bob"
declare -A NODE_PID
for n in 1 2 3; do NODE_PID[$n]=${PIDS[$((n - 1))]}; done
accepted() { # waits (bounded) for a 200
    local i
    for ((i = 0; i < 100; i++)); do
        auth_request "$id"
        [ "$STATUS" = 200 ] && return 0
        sleep 0.2
    done
    return 1
}
for n in 1 2 3; do
    kill -INT "${NODE_PID[$n]}"
    wait "${NODE_PID[$n]}" 2>/dev/null
    nats-server -c "$W/node$n/etc/nats-server.conf" >>"$W/nats$n.log" 2>&1 &
    NODE_PID[$n]=$!
    PIDS+=($!)
    wait_tcp "127.0.0.1$n" 4222 || fail "node $n did not start again"
    for ((i = 0; i < 60; i++)); do
        as admin "$ADMIN_PASSWORD" "$n" info >"$W/info.out" 2>&1 && break
        sleep 0.5
    done
    grep -Eq "replicas[: ]+3" "$W/info.out" || fail "node $n after its restart: $(cat "$W/info.out")"
    accepted || fail "after restarting node $n: $STATUS"
done
pass "rolling restart of the three nodes under the running service: the session stays accepted"

# A server with the route password but a certificate of another CA is refused by the nodes.
R=$W/rogue
mkdir -p "$R"
cert other-ca rogue nats-4.example.com
cat >"$R/rogue.conf" <<END
server_name: nats-4
listen: 127.0.0.14:4222
jetstream { store_dir: "$R/js" }
cluster {
  name: vellgard
  listen: 127.0.0.14:6222
  tls { cert_file: "$T/rogue.pem", key_file: "$T/rogue-key.pem", ca_file: "$T/route-ca.pem", verify: true, timeout: 2 }
  authorization { user: route, password: "$ROUTE_PASSWORD" }
  routes: ["nats-route://route:$ROUTE_PASSWORD@nats-1.example.com:6222"]
}
END
BEFORE=$(wc -l <"$W/nats1.log")
nats-server -c "$R/rogue.conf" >"$W/rogue.log" 2>&1 &
PIDS+=($!)
# (only what node 1 logged after the rogue started counts; a route is logged as created before
# its TLS handshake, so the handshake's failure is what shows the refusal)
refused() { tail -n +"$((BEFORE + 1))" "$W/nats1.log" | grep -Eq "rid:[0-9]+ - .*TLS [Hh]andshake"; }
for ((i = 0; i < 100; i++)); do
    refused && break
    sleep 0.1
done
refused || fail "node 1 logged no refusal of the rogue route: $(tail -5 "$W/nats1.log")"
pass "a node whose route certificate is not of the cluster CA is refused"
