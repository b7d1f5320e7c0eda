#!/usr/bin/env bash
# Installs what is needed, builds, starts a local nats-server with JetStream, creates the
# "sessions" bucket if missing, and runs the service in the foreground with a sample config.
# Ctrl-C (or a SIGTERM to this script) stops the service, and the nats-server too when this
# script started it; a nats-server that was already running is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $VELLGARD_BUILD_PACKAGES $VELLGARD_RUN_PACKAGES

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELLGARD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"

STATE=${VELLGARD_LOCAL_DIR:-$PWD/build/local}
mkdir -p "$STATE"
NATS_PID=
SVC_PID=
stop() {
    # (set -e must not cut this short: waiting for a killed process returns its signal)
    if [ -n "$SVC_PID" ]; then kill "$SVC_PID" 2>/dev/null || true; wait "$SVC_PID" 2>/dev/null || true; fi
    if [ -n "$NATS_PID" ]; then
        kill "$NATS_PID" 2>/dev/null || true
        wait "$NATS_PID" 2>/dev/null || true
        echo "nats-server stopped (pid $NATS_PID)"
    fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ! (: </dev/tcp/127.0.0.1/4222) 2>/dev/null; then
    nats-server -js -a 127.0.0.1 -p 4222 -sd "$STATE/jetstream" >"$STATE/nats-server.log" 2>&1 &
    NATS_PID=$!
    echo "nats-server started (pid $NATS_PID, log $STATE/nats-server.log)"
    for _ in $(seq 50); do (: </dev/tcp/127.0.0.1/4222) 2>/dev/null && break; sleep 0.1; done
fi
build/release/bin/vellgard-session init

CONFIG=$STATE/config.yml
if [ ! -f "$CONFIG" ]; then
    cat >"$CONFIG" <<YAML
auth:
  idle_timeout: PT30M
  absolute_timeout: PT8H
  vexor_psk: $(openssl rand -hex 32)
YAML
    chmod 600 "$CONFIG"
fi
# In the background, so that the traps above run on Ctrl-C (a background job of a script
# ignores SIGINT itself; stop() ends it with SIGTERM).
build/release/bin/vellgard -c "$CONFIG" &
SVC_PID=$!
wait "$SVC_PID"
