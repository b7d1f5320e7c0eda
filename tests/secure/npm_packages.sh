#!/usr/bin/env bash
# npm_packages.sh DIR: installs the pinned npm packages that make the tests' NKeys, JWTs and
# bcrypt hashes into DIR/node_modules (skipped when they are there already). Runs outside the
# tests' network namespaces, which cannot reach the registry.
set -euo pipefail
DIR=$(realpath -m "$1")
PACKAGES=(nkeys.js@1.1.0 nats-jwt@0.0.9 bcryptjs@3.0.3)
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
