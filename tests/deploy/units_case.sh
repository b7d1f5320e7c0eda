#!/usr/bin/env bash
# units_case.sh DEPLOY VELLGARD: the systemd units of deploy/ as systemd reads them: verify is
# silent on both, the service's exposure stays low, and the settings that restarts, reloads and
# upgrades rely on are there.
set -u
DEPLOY=$1
VELLGARD=$2
W=$(mktemp -d "${TMPDIR:-/tmp}/vellgard-units.XXXXXX")
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The units as installed, with the binary where ExecStart= looks for it.
sed "s#^ExecStart=/usr/local/bin/vellgard #ExecStart=$VELLGARD #" "$DEPLOY/vellgard.service" >"$W/vellgard.service"
cp "$DEPLOY/vellgard.socket" "$W/vellgard.socket"
out=$(systemd-analyze verify "$W/vellgard.service" "$W/vellgard.socket" 2>&1) || fail "verify: $out"
[ -z "$out" ] || fail "verify: $out"

exposure=$(systemd-analyze security --offline=yes "$W/vellgard.service" 2>&1 |
    sed -n 's/^→ Overall exposure level for vellgard.service: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] && [ "$(echo "$exposure <= 1.5" | bc)" = 1 ] || fail "exposure '$exposure'"

value() { sed -n "s/^$1=//p" "$W/$2"; }
for line in Type=notify Restart=always 'ExecReload=/bin/kill -HUP $MAINPID' Requires=vellgard.socket \
    After=vellgard.socket Environment=VELLGARD_RELOAD_ON_HUP=1 Environment=VELLGARD_SHUTDOWN_GRACE=PT10S; do
    grep -qxF -- "$line" "$W/vellgard.service" || fail "vellgard.service lacks $line"
done
stop=$(value TimeoutStopSec vellgard.service)
[ "${stop%s}" -gt 10 ] || fail "TimeoutStopSec=$stop is not above the grace of 10 s"
[ "$(value ListenStream vellgard.socket)" = 127.0.0.1:3000 ] || fail "ListenStream: $(value ListenStream vellgard.socket)"
grep -qxF '#ListenStream=/run/vellgard/auth.sock' "$W/vellgard.socket" || fail "no Unix socket example"
echo "ok: units verified, exposure $exposure"
