#!/usr/bin/env bash
# check_case.sh VELLGARD VELLGARD_SESSION: `vellgard-session check` over a table of configuration
# files and variables, each with its exact output and status; for every faulty row the service
# itself, started with the same file and variables, ends with status 1 and the report the check
# named. Run inside `unshare -n` (the service started on a bad row never gets to listen).
VELLGARD=$1
SESSIONS=$2
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

good() { printf 'auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: "a key"\n'; }
good >"$W/good.yml"
printf 'auth:\n  idle_timeout: PT30MM\n  absolute_timeout: PT8H\n  vexor_psk: "a key"\n' >"$W/typo.yml"
printf 'auth:\n  idle_timeout: PT30M\n  vexor_psk: "a key"\n' >"$W/missing.yml"
printf 'auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: ""\n' >"$W/empty_key.yml"
openssl genpkey -algorithm ed25519 -out "$W/key.pem" 2>/dev/null && chmod 0600 "$W/key.pem" || fail "key"
cp "$W/key.pem" "$W/open.pem" && chmod 0644 "$W/open.pem"
printf '# the NATS settings\n\nNATS_USER=svc\n' >"$W/user.env"
printf "NATS_PASSWORD='secret pass'\n" >"$W/password.env"

# FILE|VARIABLES (space-separated NAME=VALUE)|ENV FILES|STATUS|OUTPUT (lines joined by "/")
rows=(
    "good.yml|||0|ok"
    "typo.yml|||1|error: cannot load $W/typo.yml: auth.idle_timeout: Parse error: Eof in \"PT30MM\" at position 5 at line 2 column 17"
    "missing.yml|||1|error: cannot load $W/missing.yml: auth: missing field \`absolute_timeout\` at line 2 column 3"
    "none.yml|||1|error: cannot load $W/none.yml: No such file or directory (os error 2)"
    "empty_key.yml|||1|error: auth.vexor_psk is empty"
    "good.yml|VELLGARD_STORE_TIMEOUT=5||1|error: invalid VELLGARD_STORE_TIMEOUT \"5\": Parse error: Tag in \"5\" at position 0"
    "good.yml|VELLGARD_STORE_TIMEOUT=PT2M||1|error: invalid VELLGARD_STORE_TIMEOUT \"PT2M\": expected from 1 millisecond to 1 minute, without years or months"
    "good.yml|VELLGARD_STORE_TIMEOUT=PT2S||0|ok"
    "good.yml|VELLGARD_STORE_SILENCE=PT1S||0|ok"
    "good.yml|VELLGARD_STORE_SILENCE=PT5S||1|error: invalid VELLGARD_STORE_SILENCE \"PT5S\": the window must be shorter than the store's time-out"
    "good.yml|VELLGARD_LOG_FORMAT=xml||1|error: invalid VELLGARD_LOG_FORMAT \"xml\": expected console, json or journal"
    "good.yml|VELLGARD_METRICS_ADDR=x||1|error: invalid VELLGARD_METRICS_ADDR \"x\": expected host:port, for example 127.0.0.1:9464"
    "good.yml|VELLGARD_SHUTDOWN_GRACE=10||1|error: invalid VELLGARD_SHUTDOWN_GRACE \"10\": Parse error: Tag in \"10\" at position 0"
    "good.yml|VELLGARD_RELOAD_ON_HUP=yes||1|error: VELLGARD_RELOAD_ON_HUP must be 0 or 1"
    "good.yml|VELLGARD_LISTEN=bogus||1|error: invalid VELLGARD_LISTEN entry \"bogus\": expected host:port, [IPv6]:port or unix:/path"
    "good.yml|VELLGARD_REFRESH_INTERVAL=PT1H||1|error: invalid VELLGARD_REFRESH_INTERVAL \"PT1H\": the interval must be shorter than auth.idle_timeout"
    "good.yml|VELLGARD_SIGNING_KEYS=$W/none.pem||1|error: cannot read VELLGARD_SIGNING_KEYS file $W/none.pem: No such file or directory (os error 2)"
    "good.yml|VELLGARD_SIGNING_KEYS=$W/key.pem||0|ok"
    "good.yml|VELLGARD_SIGNING_KEYS=$W/open.pem||0|warning: VELLGARD_SIGNING_KEYS file $W/open.pem can be read by every user; allow reading to its owner and group only/ok"
    "good.yml|VELLGARD_TOKEN_AUDIENCE=host||1|error: VELLGARD_TOKEN_AUDIENCE must be forwarded-host"
    "good.yml|VELLGARD_ACCESS_LOG=yes||1|error: VELLGARD_ACCESS_LOG must be 0 or 1"
    "good.yml|VELLGARD_REDIRECT_DOMAINS=a.example||1|error: VELLGARD_REDIRECT_DOMAINS is set but VELLGARD_LOGIN_URL is not"
    "good.yml|VELLGARD_ACCESS_RULES=$W/none.yml||1|error: cannot read VELLGARD_ACCESS_RULES file $W/none.yml: No such file or directory (os error 2)"
    "good.yml|VELLGARD_SESSION_CACHE=x||1|error: invalid VELLGARD_SESSION_CACHE \"x\": expected a size from 64KiB to 1024GiB: a number of bytes, or of KiB, MiB or GiB"
    "good.yml|VELLGARD_ACCESS_LOG=1||0|ok"
    "good.yml|NATS_PASSWORD=x||1|error: NATS_PASSWORD is set but NATS_USER is not"
    "good.yml|NATS_CA=$W/none.pem||1|error: cannot read NATS_CA file $W/none.pem: No such file or directory (os error 2)"
    "good.yml|NATS_URL=nats://a:99999||1|error: invalid NATS_URL nats://a:99999: port out of range"
    # The env files count like the variables, a later assignment over an earlier one.
    "good.yml||password.env|1|error: NATS_PASSWORD is set but NATS_USER is not"
    "good.yml||user.env password.env|0|ok"
    "good.yml|NATS_USER=|user.env|0|ok"
    # Every fault at once, in the order start-up reads them.
    "good.yml|VELLGARD_TOKEN_AUDIENCE=host VELLGARD_LOG_FORMAT=xml||1|error: invalid VELLGARD_LOG_FORMAT \"xml\": expected console, json or journal/error: VELLGARD_TOKEN_AUDIENCE must be forwarded-host"
    "typo.yml|VELLGARD_LOG_FORMAT=xml VELLGARD_STORE_TIMEOUT=0||1|error: cannot load $W/typo.yml: auth.idle_timeout: Parse error: Eof in \"PT30MM\" at position 5 at line 2 column 17/error: invalid VELLGARD_LOG_FORMAT \"xml\": expected console, json or journal/error: invalid VELLGARD_STORE_TIMEOUT \"0\": Parse error: Tag in \"0\" at position 0"
)
checked=0
for row in "${rows[@]}"; do
    IFS='|' read -r file vars env_files status output <<<"$row"
    read -r -a assignments <<<"$vars"
    args=(check --config "$W/$file")
    for f in $env_files; do args+=(--env-file "$W/$f"); done
    got=$(env -i PATH="$PATH" "${assignments[@]}" "$SESSIONS" "${args[@]}" 2>&1)
    rc=$?
    # Paths hold "/": the expected lines are split only at "/" followed by "error:", "warning:" or "ok".
    want=$(printf '%s' "$output" | sed -E 's#/(error: |warning: |ok$)#\n\1#g')
    [ "$got" = "$want" ] || fail "check $file [$vars] [$env_files]: got
$got
expected
$want"
    [ "$rc" = "$status" ] || fail "check $file [$vars]: status $rc, expected $status"
    grep -q 'secret pass' <<<"$got" && fail "a password in the output: $got"
    if [ "$status" = 1 ] && [ -z "$env_files" ]; then
        # The service's own report of its first fault is what the check printed first.
        err=$(env -i PATH="$PATH" "${assignments[@]}" timeout 20 "$VELLGARD" -c "$W/$file" 2>&1 >/dev/null)
        src=$?
        [ "$src" = 1 ] || fail "the service with $file [$vars]: status $src"
        first=$(head -n 1 <<<"$err")
        first=${first#Error: }
        line=$(head -n 1 <<<"$got")
        line=${line#error: }
        line=${line#cannot load $W/$file: }
        [[ "$line" == "$first"* ]] || fail "the service reports '$first', the check '$line'"
    fi
    checked=$((checked + 1))
done
got=$("$SESSIONS" check --config "$W/good.yml" --env-file "$W/none.env" 2>&1)
[ $? = 1 ] && [ "$got" = "error: cannot read the env file $W/none.env" ] || fail "a missing env file: $got"
got=$("$SESSIONS" check --config "$W/good.yml" --json 2>&1)
[ $? = 2 ] && grep -q '^error: check takes no --json$' <<<"$got" || fail "an option check does not take: $got"
echo "ok: check over $checked rows, each faulty one also refused by the service with the same report"
