#!/usr/bin/env bash
# Builds the container image of the service from this checkout, with podman (from scratch: no
# base image is pulled), and prints its name.
#
# usage: scripts/image.sh [--from DIR] [--build DIR] [--tag NAME] [--format docker|oci] [--source URL]
#   --from DIR     takes the binaries of DIR/bin, a build of this checkout made already
#                  (scripts/test.sh's build/test): nothing compiles
#   --build DIR    the Release build to make otherwise (default build/image)
#   --tag NAME     the image's name (default localhost/vellgard:VERSION)
#   --format F     docker (default: keeps the HEALTHCHECK) or oci (the OCI format has no
#                  health check; give the probe to the orchestrator)
#   --source URL   the label org.opencontainers.image.source (default: git's remote "origin")
set -euo pipefail
cd "$(dirname "$0")/.."
FROM=
BUILD=build/image
TAG=
FORMAT=docker
SOURCE=
usage() { echo "usage: scripts/image.sh [--from DIR] [--build DIR] [--tag NAME] [--format docker|oci] [--source URL]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
        --from) FROM=${2:?--from needs a directory}; shift 2 ;;
        --build) BUILD=${2:?--build needs a directory}; shift 2 ;;
        --tag) TAG=${2:?--tag needs a name}; shift 2 ;;
        --format) FORMAT=${2:?--format needs docker or oci}; shift 2 ;;
        --source) SOURCE=${2:?--source needs a URL}; shift 2 ;;
        *) usage ;;
    esac
done
case $FORMAT in docker | oci) ;; *) usage ;; esac

. scripts/packages.sh
VERSION=$(sed -n 's/^project(vellgard VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
TAG=${TAG:-localhost/vellgard:$VERSION}
if [ -z "$FROM" ]; then
    # shellcheck disable=SC2086
    install_packages $VELLGARD_BUILD_PACKAGES $VELLGARD_IMAGE_PACKAGES
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELLGARD_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target vellgard vellgard-session >&2
    FROM=$BUILD
else
    # shellcheck disable=SC2086
    install_packages $VELLGARD_IMAGE_PACKAGES
fi
for b in vellgard vellgard-session; do
    [ -x "$FROM/bin/$b" ] || { echo "error: $FROM/bin/$b is missing" >&2; exit 1; }
done

CONTEXT=$(mktemp -d "${TMPDIR:-/tmp}/vellgard-image.XXXXXX")
trap 'rm -rf "$CONTEXT"' EXIT
ROOT=$CONTEXT/rootfs
mkdir -p "$ROOT/usr/bin" "$ROOT/etc/ssl/certs" "$ROOT/usr/lib/ssl" "$ROOT/usr/share" "$ROOT/run"
for b in vellgard vellgard-session; do
    strip --strip-unneeded -o "$ROOT/usr/bin/$b" "$FROM/bin/$b"
done
# Every shared library the two binaries load, and the loader, at the paths they are loaded
# from (the files themselves, not the links to them).
libraries() {
    ldd "$ROOT/usr/bin/vellgard" "$ROOT/usr/bin/vellgard-session" |
        sed -n 's/^\t\(.* => \)\{0,1\}\(\/[^ ]*\) (0x[0-9a-f]*)$/\2/p' | sort -u
}
LIBS=$(libraries)
[ -n "$LIBS" ] || { echo "error: ldd named no libraries" >&2; exit 1; }
for lib in $LIBS; do
    mkdir -p "$ROOT$(dirname "$lib")"
    cp -L "$lib" "$ROOT$lib"
done
# OpenSSL's default places (OPENSSLDIR /usr/lib/ssl) for the system's CAs, as on Debian.
cp -L /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/certs/ca-certificates.crt"
ln -s /etc/ssl/certs/ca-certificates.crt "$ROOT/usr/lib/ssl/cert.pem"
ln -s /etc/ssl/certs "$ROOT/usr/lib/ssl/certs"
# The zones for the logger's local time (TZ); the "right/" zones count leap seconds, which the
# logger's clock does not.
cp -a /usr/share/zoneinfo "$ROOT/usr/share/zoneinfo"
rm -rf "$ROOT/usr/share/zoneinfo/right"
# Names are looked up in /etc/hosts first (the runtime's entries), then in DNS.
printf 'hosts: files dns\n' >"$ROOT/etc/nsswitch.conf"
chmod -R u=rwX,go=rX "$ROOT"
mkdir -p "$CONTEXT/run/vellgard"
chmod 0755 "$CONTEXT/run/vellgard"

REVISION=$(git rev-parse HEAD 2>/dev/null || echo unknown)
SOURCE=${SOURCE:-$(git remote get-url origin 2>/dev/null || echo unknown)}
podman build --quiet --format "$FORMAT" --no-cache -f packaging/container/Containerfile \
    --build-arg VERSION="$VERSION" --build-arg REVISION="$REVISION" \
    --build-arg SOURCE="$SOURCE" -t "$TAG" "$CONTEXT" >/dev/null
# shellcheck disable=SC2086
echo "$TAG: $(podman image inspect --format '{{.Size}}' "$TAG") bytes; libraries:" $LIBS >&2
echo "$TAG"
