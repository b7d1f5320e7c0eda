#!/usr/bin/env bash
# npm_packages.sh DIR: installs the pinned npm packages of the container cases into
# DIR/node_modules (skipped when they are there already): puppeteer-core drives Debian's
# Chromium (it downloads no browser of its own), kubernetes-models and its Traefik models check
# the manifests against the Kubernetes and Traefik schemas, yaml reads them. Runs outside the
# cases' network namespaces, which cannot reach the registry. A folder of their own: npm
# install takes out of node_modules what it was not asked for.
set -euo pipefail
DIR=$(realpath -m "$1")
PACKAGES=(puppeteer-core@24.43.1 kubernetes-models@5.1.0 @kubernetes-models/traefik@2.0.0 yaml@2.9.1)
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
PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$DIR" --no-audit --no-fund --no-save --loglevel=error "${PACKAGES[@]}" >/dev/null
have || { echo "npm packages missing after install" >&2; exit 1; }
