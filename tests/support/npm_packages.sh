#!/usr/bin/env bash
# npm_packages.sh DIR NAME@VERSION...: installs these pinned npm packages into DIR/node_modules
# (skipped when they are there already). Runs outside the cases' network namespaces, which cannot
# reach the registry. A folder for each set: npm install takes out of node_modules what it was
# not asked for.
set -euo pipefail
DIR=$(realpath -m "$1")
shift
PACKAGES=("$@")
have() {
    local p name version
    for p in "${PACKAGES[@]}"; do
        name=${p%@*}
        version=${p##*@}
        [ "$(node -p "require('$DIR/node_modules/$name/package.json').version" 2>/dev/null)" = "$version" ] || return 1
    done
}
have && exit 0
mkdir -p "$DIR"
npm install --prefix "$DIR" --no-audit --no-fund --no-save --loglevel=error "${PACKAGES[@]}" >/dev/null
have || { echo "npm packages missing after install" >&2; exit 1; }
