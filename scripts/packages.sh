# Debian packages the project needs; sourced by the other scripts.
VELLGARD_BUILD_PACKAGES="build-essential cmake pkg-config clang libclang-rt-14-dev libboost1.81-dev libboost-url1.81-dev libnats-dev
nlohmann-json3-dev libyaml-dev libssl-dev libsystemd-dev libjemalloc-dev prometheus-cpp-dev libgtest-dev libgmock-dev libbenchmark-dev"
VELLGARD_RUN_PACKAGES="nats-server curl openssl apache2-utils iproute2 util-linux procps jq python3 caddy nginx python3-jwt python3-cryptography python3-yaml systemd bc wrk prometheus strace"
# Building the Debian package (scripts/package.sh) and checking it (tests/package).
VELLGARD_PACKAGE_PACKAGES="dpkg-dev pandoc gzip groff-base man-db lintian adduser init-system-helpers git"

# The container image (scripts/image.sh) and its tests: podman on Debian 12 needs runc where
# the host's cgroups are hybrid; Chromium for the browser case.
VELLGARD_IMAGE_PACKAGES="podman buildah runc catatonit ca-certificates tzdata binutils"
VELLGARD_CONTAINER_TEST_PACKAGES="podman-compose chromium"

# install_packages PKG...: installs what is missing (as root; apt-get update once).
install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# install_npm_client: node and npm for the tests' npm packages (the NKeys/JWT material, the browser
# driver and the manifests' schemas), installed at test time by tests/support/npm_packages.sh with
# the pins of tests/secure/CMakeLists.txt and tests/container/CMakeLists.txt. A node that brings
# its own npm is kept.
install_npm_client() {
    command -v node >/dev/null && command -v npm >/dev/null && return 0
    install_packages nodejs npm
}
