#!/usr/bin/env bash
# Installs what is needed, builds, starts a local nats-server with JetStream, creates the
# "sessions" bucket if missing, and runs the service in the foreground with a sample config.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $VELLGARD_BUILD_PACKAGES $VELLGARD_RUN_PACKAGES

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELLGARD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"

STATE=${VELLGARD_LOCAL_DIR:-$PWD/build/local}
mkdir -p "$STATE"
if ! (: </dev/tcp/127.0.0.1/4222) 2>/dev/null; then
    nats-server -js -a 127.0.0.1 -p 4222 -sd "$STATE/jetstream" >"$STATE/nats-server.log" 2>&1 &
    echo "nats-server started (pid $!, log $STATE/nats-server.log)"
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
exec build/release/bin/vellgard -c "$CONFIG"
