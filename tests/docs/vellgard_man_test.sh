#!/usr/bin/env bash
# vellgard_man_test.sh SOURCE_DIR: vellgard(8) documents every environment variable the README
# documents, and does not call the NATS address built in without naming NATS_URL beside it.
set -u
SRC=$1
README=$SRC/README.md
PAGE=$SRC/packaging/man/vellgard.8.md
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The README's variables: backticked names of the service's own prefix and the NATS ones, and TZ.
variables=$(grep -o '`[A-Z][A-Z0-9_]*`' "$README" | tr -d '`' | grep -E '^(VELLGARD_[A-Z0-9_]+|NATS_[A-Z0-9_]+|TZ)$' | sort -u)
[ -n "$variables" ] || fail "no variables found in the README"
for name in $variables; do
    # as a term of its own in the page (bold), not just inside another word
    grep -qE "\*\*$name\*\*" "$PAGE" || fail "$name is documented in the README but not in vellgard(8)"
done
echo "checked: $(echo $variables)"

# "Built in": the sentence that lists what cannot be changed names no NATS address.
builtin=$(tr '\n' ' ' <"$PAGE" | grep -o 'Built in and not configurable:[^.]*\.')
[ -n "$builtin" ] || fail "no 'Built in and not configurable' sentence"
case $builtin in *NATS* | *4222*) fail "vellgard(8) calls the NATS address built in: $builtin" ;; esac
tr '\n' ' ' <"$PAGE" | grep -q 'nats://localhost:4222\*, without TLS or *authentication, unless the environment' \
    || fail "vellgard(8) does not say that the environment replaces the NATS address"

[ $failed = 0 ] && echo "ok: vellgard(8) lists the README's variables and the NATS address as a default"
exit $failed
