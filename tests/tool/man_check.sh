#!/usr/bin/env bash
# man_check.sh TOOL PAGE: every command, option and variable that `TOOL --help` names is
# documented in the man page source PAGE (as **name**, options as **\--name**).
set -u
help=$("$1" --help) || { echo "FAIL: $1 --help" >&2; exit 1; }
page=$2
missing=()
commands=$(sed -n '/^Commands:$/,/^$/p' <<<"$help" | awk 'NR > 1 && /^  [a-z]/ {print $1}')
options=$(sed -n '/^Options:$/,/^$/p' <<<"$help" | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' | tr -d ' ,')
variables=$(grep -oE 'NATS_[A-Z_]+' <<<"$help" | sort -u)
[ "$(wc -w <<<"$commands")" -ge 10 ] && [ "$(wc -w <<<"$options")" -ge 10 ] ||
    { echo "FAIL: help not read: $commands / $options" >&2; exit 1; }
for c in $commands $variables; do
    grep -qF "**$c**" "$page" || missing+=("$c")
done
for o in $options; do
    grep -qF "**${o/#--/\\--}**" "$page" || missing+=("$o")
done
[ ${#missing[@]} = 0 ] || { echo "FAIL: not in $page: ${missing[*]}" >&2; exit 1; }
echo "ok: $(wc -w <<<"$commands $options $variables") names of the help in the man page"
