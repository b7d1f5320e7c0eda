#!/usr/bin/env bash
# run_case.sh CASE BUILD_DIR: one container case, run inside `unshare -n` as root: every
# container uses the host network of this private namespace, so every address is its loopback.
CASE=$1
. "$(dirname "$0")/lib.sh" "$2"
BUILD=$(cd "$2" && pwd)
SESSIONS=$BUILD/bin/vellgard-session
require_podman
ip link set lo up
W=$(mktemp -d "${TMPDIR:-/tmp}/vellgard-container.XXXXXX")
chmod 755 "$W"
PIDS=()
cleanup() {
    remove_containers
    local p
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$W"
}
trap cleanup EXIT
KEY='container pre-shared key'
# Names of this case's containers: the cases share one storage.
P=vg-$CASE

start_nats() {
    nats-server -js -a 127.0.0.1 -p 4222 -sd "$W/js" >>"$W/nats.log" 2>&1 &
    NATS_PID=$!
    PIDS+=("$NATS_PID")
    wait_port 4222 300 || fail "nats-server did not start"
}

# service NAME [podman run options...]: the image as its README runs it, detached
service() {
    local name=$1
    shift
    CONTAINERS+=("$name")
    podman run -d --name "$name" --network host --health-interval disable \
        -v "$W/config.yml:/etc/auth/config.yml:ro" "$@" "$IMAGE" >/dev/null || fail "podman run $name"
}
logs() { podman logs "$1" 2>&1; }
wait_log() { # CONTAINER PATTERN
    local i
    for ((i = 0; i < 300; i++)); do
        logs "$1" | grep -q -- "$2" && return 0
        sleep 0.1
    done
    fail "$1 did not log $2: $(logs "$1" | tail -5)"
}
status() { curl -s -m 10 -o /dev/null -w '%{http_code}' "$@"; }

# The image runs as a non-root PID 1, answers the round trip, reports its health through the
# probe, and stops at once on `podman stop` with the drain's status 0.
case_run() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config "$W/config.yml" "$KEY"
    service "$P-a"
    wait_log "$P-a" "Serving metrics on 0.0.0.0:9464"
    [ "$(podman top "$P-a" user pid | awk 'NR == 2 {print $1, $2}')" = "65532 1" ] ||
        fail "not PID 1 of user 65532: $(podman top "$P-a" user pid)"
    [ "$(status http://127.0.0.1:3000/)" = 401 ] || fail "no cookie"
    local id auth
    id=$(podman run --rm --network host --health-interval disable --entrypoint /usr/bin/vellgard-session "$IMAGE" create alice) ||
        fail "the image's vellgard-session create"
    auth=$(curl -s -m 10 -D - -o /dev/null -H "Cookie: taliro-pmx-session=$id" http://127.0.0.1:3000/ |
        tr -d '\r' | sed -n 's/^Authorization: Vexor //p')
    printf 'Vexor %s' "$auth" | /usr/bin/python3 "$SRC/tests/e2e/verify_token.py" "$KEY" alice >/dev/null ||
        fail "no valid token: '$auth'"
    pass "round trip: 401 without a session, 200 with a token for a session made by the image's tool"

    podman healthcheck run "$P-a" >/dev/null || fail "health check with NATS up"
    podman exec "$P-a" /usr/bin/vellgard-session probe http://127.0.0.1:9464/healthz || fail "healthz probe"
    kill -9 "$NATS_PID"
    wait "$NATS_PID" 2>/dev/null
    wait_until 300 sh -c "! podman healthcheck run $P-a" || fail "still healthy with NATS gone"
    local out
    out=$(podman exec "$P-a" /usr/bin/vellgard-session probe http://127.0.0.1:9464/readyz 2>&1) &&
        fail "readyz probe passed without NATS"
    [ "$out" = "error: probe http://127.0.0.1:9464/readyz: answered 503" ] || fail "probe said: $out"
    start_nats
    wait_until 300 podman healthcheck run "$P-a" || fail "not healthy again with NATS back"
    pass "health: the image's check passes, fails while NATS is away (\"$out\"), passes again"

    local t0 t1
    t0=$(date +%s%N)
    podman stop -t 30 "$P-a" >/dev/null || fail "podman stop"
    t1=$(date +%s%N)
    [ "$(podman inspect "$P-a" --format '{{.State.ExitCode}}')" = 0 ] || fail "exit code $(podman inspect "$P-a" --format '{{.State.ExitCode}}')"
    logs "$P-a" | grep -q "Stopped: every request answered" || fail "no drained stop: $(logs "$P-a" | tail -3)"
    # Without a handler as PID 1 the stop would wait the whole 30 s and kill (status 137).
    pass "podman stop: drained, status 0, in $(((t1 - t0) / 1000000)) ms"

    # What the image's grace is for: without it (empty counts as unset) PID 1 ignores SIGTERM
    # and podman kills at the end of its time-out.
    service "$P-b" -e VELLGARD_SHUTDOWN_GRACE=
    wait_log "$P-b" "Serving metrics on 0.0.0.0:9464"
    t0=$(date +%s%N)
    podman stop -t 2 "$P-b" >/dev/null 2>&1
    t1=$(date +%s%N)
    [ "$(podman inspect "$P-b" --format '{{.State.ExitCode}}')" = 137 ] ||
        fail "without the grace: exit $(podman inspect "$P-b" --format '{{.State.ExitCode}}') after $(((t1 - t0) / 1000000)) ms"
    pass "without the image's grace podman stop waits its time-out and kills (status 137 after $(((t1 - t0) / 1000000)) ms)"
}

# deploy/compose.yaml as it is, from a copy of deploy/ that holds the configuration, with
# Debian's podman-compose; the upstream images it names are the fixture's stand-ins.
compose() { podman-compose -p "$P" --podman-path "$W/deploy/podman-host-network" -f "$W/deploy/compose.yaml" "$@"; }
compose_up() {
    cp -r "$SRC/deploy" "$W/deploy"
    write_config "$W/deploy/demo/config.yml" "$KEY"
    ON_FAIL='compose_logs'
    compose up -d >"$W/compose.out" 2>&1 || fail "podman-compose up: $(tail -20 "$W/compose.out")"
    COMPOSE_UP=1
    # nginx answers for the site once vellgard's socket is there: 401 without a session.
    wait_until 600 sh -c '[ "$(curl -s -m 5 -o /dev/null -w "%{http_code}" --resolve app.example.com:80:127.0.0.1 http://app.example.com/)" = 401 ]' ||
        fail "the stack does not answer 401 through nginx"
}
compose_logs() {
    local c
    for c in nats init vellgard app nginx; do echo "--- $c:"; podman logs --tail 15 "${P}_${c}_1" 2>&1; done
}
compose_down() {
    [ -n "${COMPOSE_UP:-}" ] || return 0
    compose down -v >>"$W/compose.out" 2>&1
    podman volume rm -f "${P}_nats-data" "${P}_vellgard-socket" >/dev/null 2>&1
    COMPOSE_UP=
}
site() { # PATH [curl args...]: STATUS and BODY of the answer through nginx
    local p=$1
    shift
    STATUS=$(curl -s -m 10 -o "$W/body" -w '%{http_code}' --resolve app.example.com:80:127.0.0.1 "$@" "http://app.example.com$p")
    BODY=$(cat "$W/body")
}
in_service() { podman exec "${P}_vellgard_1" /usr/bin/vellgard-session "$@"; }

# podman-compose up brings the stack up; the README's round trip works through nginx; the
# browser loads a page of 20 assets with the session and is refused after its invalidation.
case_compose() {
    trap 'compose_down; cleanup' EXIT
    compose_up
    [ "$(podman inspect "${P}_init_1" --format '{{.State.Status}} {{.State.ExitCode}}')" = "exited 0" ] ||
        fail "init: $(podman inspect "${P}_init_1" --format '{{.State.Status}} {{.State.ExitCode}}')"
    [ "$(podman inspect "${P}_vellgard_1" --format '{{.Config.User}}')" = 65532:101 ] || fail "vellgard's user"
    local id auth
    id=$(in_service create alice) || fail "create in the service's container"
    site /whoami -H "Cookie: taliro-pmx-session=$id; theme=dark"
    [ "$STATUS" = 200 ] || fail "with a session: $STATUS $BODY"
    [ "$(jq -r .claims.sub <<<"$BODY")" = alice ] || fail "the application saw $BODY"
    auth=$(jq -r .authorization <<<"$BODY")
    printf '%s' "$auth" | /usr/bin/python3 "$SRC/tests/e2e/verify_token.py" "$KEY" alice >/dev/null ||
        fail "the application's token does not verify: $auth"
    podman healthcheck run "${P}_vellgard_1" >/dev/null || fail "the service is not healthy"
    pass "compose: init exited 0, 401 without a session, 200 with one, the application's token verifies, healthy"

    local out
    id=$(in_service create 'Zoë') || fail "create"
    out=$(node "$HERE/browser.js" "$BUILD/npm-container/node_modules" http://app.example.com/ "$id" 'Zoë' accept 2>&1) ||
        fail "browser with the session: $out"
    # The page and each asset reached the application with the user's token.
    [ "$(podman logs "${P}_app_1" 2>&1 | grep -c '^GET /\(assets/[a-z0-9-]*\.[a-z]*\)\? user=Zoë$')" = 21 ] ||
        fail "the application's log: $(podman logs --tail 25 "${P}_app_1" 2>&1)"
    pass "browser: the page and its 20 assets loaded with the session, the application named the user: $out"
    in_service invalidate "$id" >/dev/null || fail "invalidate"
    out=$(node "$HERE/browser.js" "$BUILD/npm-container/node_modules" http://app.example.com/ "$id" 'Zoë' refuse 2>&1) ||
        fail "browser after the invalidation: $out"
    pass "browser: refused after vellgard-session invalidate: $out"
    compose_down
    [ -z "$(podman ps -a --filter "label=io.podman.compose.project=$P" --format '{{.Names}}')" ] ||
        fail "containers left after down"
    pass "compose down: nothing left"
}

# The Kubernetes manifests: every document against the API's schemas and the settings they rely
# on; then what podman kube play supports (the Secret and the Deployment) run for real.
case_kube() {
    local out
    out=$(node "$HERE/validate_manifests.js" "$BUILD/npm-container/node_modules" "$SRC"/deploy/kubernetes/*.yaml 2>&1) ||
        fail "schema: $out"
    echo "$out"
    pass "the manifests hold against the Kubernetes and Traefik schemas"

    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    # What a cluster would hold, for podman 4.3, whose kube play stores a Secret document so
    # that its secret volumes then write each value base64-encoded: the Secret goes in as a
    # podman secret in the form those volumes read (the stringData text as data, the test's
    # key in place of the placeholder), and kube play plays the Deployment, with one replica
    # and no container ports (one network namespace has one port 3000, and on the host network
    # podman refuses port declarations) and NATS at this namespace's loopback.
    /usr/bin/python3 - "$SRC/deploy/kubernetes/vellgard.yaml" "$KEY" "$W" <<'PY' || fail "cannot prepare the manifests"
import sys, yaml
docs = {d["kind"]: d for d in yaml.safe_load_all(open(sys.argv[1], encoding="utf-8"))}
secret = docs["Secret"]
text = secret.pop("stringData")["config.yml"]
secret["data"] = {"config.yml": text.replace("change me: openssl rand -base64 48", sys.argv[2])}
yaml.safe_dump(secret, open(sys.argv[3] + "/secret.yaml", "w"))
deployment = docs["Deployment"]
deployment["spec"]["replicas"] = 1
for c in deployment["spec"]["template"]["spec"]["containers"]:
    c.pop("ports")
    for e in c["env"]:
        if e["name"] == "NATS_URL":
            e["value"] = "nats://127.0.0.1:4222"
yaml.safe_dump(deployment, open(sys.argv[3] + "/play.yaml", "w"))
PY
    podman secret rm vellgard-config >/dev/null 2>&1
    podman secret create vellgard-config "$W/secret.yaml" >/dev/null || fail "podman secret create"
    ON_FAIL='podman logs vellgard-pod-0-vellgard 2>&1 | tail -20'
    podman kube play --network host "$W/play.yaml" >"$W/play.out" 2>&1 || fail "kube play: $(tail -5 "$W/play.out")"
    KUBE_UP=1
    trap '[ -n "${KUBE_UP:-}" ] && podman kube down "$W/play.yaml" >/dev/null 2>&1; podman secret rm vellgard-config >/dev/null 2>&1; podman volume rm -f vellgard-config >/dev/null 2>&1; cleanup' EXIT
    local c=vellgard-pod-0-vellgard
    wait_until 300 sh -c '[ "$(curl -s -m 5 -o /dev/null -w "%{http_code}" http://127.0.0.1:3000/)" = 401 ]' ||
        fail "the pod does not answer"
    [ "$(podman inspect "$c" --format '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}}')" = "65532:65532 true" ] ||
        fail "user and read-only root: $(podman inspect "$c" --format '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}}')"
    [ "$(podman inspect "$c" --format '{{len .EffectiveCaps}}')" = 0 ] || fail "capabilities: $(podman inspect "$c" --format '{{.EffectiveCaps}}')"
    local id auth
    id=$("$SESSIONS" create alice) || fail "create"
    auth=$(curl -s -m 10 -D - -o /dev/null -H "Cookie: taliro-pmx-session=$id" http://127.0.0.1:3000/ |
        tr -d '\r' | sed -n 's/^Authorization: Vexor //p')
    printf 'Vexor %s' "$auth" | /usr/bin/python3 "$SRC/tests/e2e/verify_token.py" "$KEY" alice >/dev/null ||
        fail "no valid token from the pod: '$auth'"
    # podman turns an exec liveness probe into a shell command, which the image cannot run:
    # the probes' own commands are run in the container instead.
    local probe
    for probe in readinessProbe livenessProbe; do
        mapfile -t cmd < <(/usr/bin/python3 -c 'import sys, yaml
d = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d["kind"] == "Deployment"][0]
print("\n".join(d["spec"]["template"]["spec"]["containers"][0][sys.argv[2]]["exec"]["command"]))' "$SRC/deploy/kubernetes/vellgard.yaml" "$probe")
        podman exec "$c" "${cmd[@]}" || fail "$probe: ${cmd[*]}"
    done
    pass "kube play: the Secret mounted, the pod as user 65532 with a read-only root and no capabilities, round trip with the Secret's key, both probes pass"
    podman kube down "$W/play.yaml" >/dev/null 2>&1 || fail "kube down"
    KUBE_UP=
    [ -z "$(podman ps -a --filter name=vellgard-pod --format '{{.Names}}')" ] || fail "containers left after kube down"
    pass "kube down: nothing left"
}

# Two replicas of the image behind nginx (the deploy file with both sockets in its upstream):
# `podman stop` of one under a steady load, `podman start` again, then `podman restart` of the
# other; not one request fails.
case_stop_under_load() {
    start_nats
    "$SESSIONS" init >/dev/null || fail "init"
    write_config "$W/config.yml" "$KEY"
    local r
    for r in a b; do
        install -d -o 65532 -g 65532 -m 0755 "$W/run-$r"
        service "$P-$r" -e VELLGARD_LISTEN=unix:/run/vellgard/auth.sock -e VELLGARD_METRICS_ADDR=127.0.0.1:946$([ $r = a ] && echo 4 || echo 5) \
            -v "$W/run-$r:/run/vellgard"
    done
    /usr/bin/python3 "$SRC/deploy/demo/app.py" 8080 >"$W/app.log" 2>&1 &
    PIDS+=($!)
    mkdir -p "$W/nginx"
    sed "s#^    server unix:/run/vellgard/auth.sock;#    server unix:$W/run-a/auth.sock;\n    server unix:$W/run-b/auth.sock;#" \
        "$SRC/deploy/nginx-vellgard.conf" >"$W/nginx/vellgard.conf"
    grep -q "run-b/auth.sock" "$W/nginx/vellgard.conf" || fail "the deploy file's upstream has changed"
    cat >"$W/nginx/nginx.conf" <<CONF
master_process off;
pid $W/nginx/nginx.pid;
error_log $W/nginx/error.log info;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $W/nginx/body;
    proxy_temp_path $W/nginx/proxy;
    include $W/nginx/vellgard.conf;
}
CONF
    nginx -p "$W/nginx/" -e "$W/nginx/error.log" -c "$W/nginx/nginx.conf" -g 'daemon off;' >"$W/nginx.out" 2>&1 &
    PIDS+=($!)
    wait_port 80 100 || fail "nginx: $(cat "$W/nginx.out")"
    for r in a b; do wait_until 300 test -S "$W/run-$r/auth.sock" || fail "no socket of $r"; done
    local id
    id=$("$SESSIONS" create alice) || fail "create"
    ON_FAIL='tail -20 "$W/nginx/error.log"; podman logs --tail 10 "$P-a"; podman logs --tail 10 "$P-b"'
    /usr/bin/python3 "$HERE/load.py" app.example.com "$id" 100 "$W/stop" >"$W/load.json" 2>"$W/load.err" &
    local load=$!
    PIDS+=($load)
    served() { curl -s -m 5 -o /dev/null -w '%{http_code}' --unix-socket "$1" http://auth/ | grep -qx 401; }
    sleep_requests() { # N: waits until the application has answered N more requests
        local before after i
        before=$(wc -l <"$W/app.log")
        for ((i = 0; i < 300; i++)); do
            after=$(wc -l <"$W/app.log")
            [ $((after - before)) -ge "$1" ] && return 0
            sleep 0.05
        done
        fail "the load stopped: $before -> $after"
    }
    sleep_requests 100
    podman stop -t 30 "$P-a" >/dev/null || fail "podman stop"
    [ "$(podman inspect "$P-a" --format '{{.State.ExitCode}}')" = 0 ] || fail "a's exit code"
    podman logs "$P-a" 2>&1 | grep -q "Stopped: every request answered" || fail "a did not drain"
    sleep_requests 100
    podman start "$P-a" >/dev/null || fail "podman start"
    wait_until 300 served "$W/run-a/auth.sock" || fail "a does not serve again"
    # A rolling restart goes on once nginx sends to the first again: it leaves a server that
    # failed alone for fail_timeout (10 s).
    local before
    before=$(curl -s -m 5 http://127.0.0.1:9464/metrics | sed -n 's/^vellgard_auth_requests_total{outcome="accepted"} //p')
    wait_until 300 sh -c "[ \"\$(curl -s -m 5 http://127.0.0.1:9464/metrics | sed -n 's/^vellgard_auth_requests_total{outcome=\"accepted\"} //p')\" != '$before' ]" ||
        fail "nginx does not send to a again"
    podman restart -t 30 "$P-b" >/dev/null || fail "podman restart"
    wait_until 300 served "$W/run-b/auth.sock" || fail "b does not serve again"
    sleep_requests 100
    touch "$W/stop"
    wait "$load" || fail "load: $(cat "$W/load.err")"
    local counts
    counts=$(cat "$W/load.json")
    [ "$(jq -r 'keys | join(" ")' <<<"$counts")" = 200 ] || fail "answers other than 200: $counts"
    [ "$(jq -r '."200"' <<<"$counts")" -ge 400 ] || fail "too few answers: $counts"
    [ "$(podman logs "$P-b" 2>&1 | grep -c "Stopped: every request answered")" = 1 ] || fail "b did not drain on restart"
    pass "stop, start and restart of one of two replicas under 100 requests/s through nginx: $counts, none failed"
}

"case_$CASE"
