#!/usr/bin/env bash
# Builds the Debian package vellgard_VERSION-REVISION_ARCH.deb from this checkout and prints its path.
#
# usage: scripts/package.sh [--revision N] [--build DIR]
#   --revision N  Debian revision (default 1)
#   --build DIR   build directory (default build/package); a later call with another revision
#                 reuses its compiled binaries and only packs again
set -euo pipefail
cd "$(dirname "$0")/.."
REVISION=1
BUILD=build/package
while [ $# -gt 0 ]; do
    case $1 in
        --revision) REVISION=${2:?--revision needs a value}; shift 2 ;;
        --build) BUILD=${2:?--build needs a directory}; shift 2 ;;
        *) echo "usage: scripts/package.sh [--revision N] [--build DIR]" >&2; exit 2 ;;
    esac
done

. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $VELLGARD_BUILD_PACKAGES $VELLGARD_PACKAGE_PACKAGES

# Debian's hardening flags (stack protector, fortify, relro, now); no debug information, as
# the binaries are stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the fortify define goes with the compiler flags.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
# The changelog's date: the commit's time, so that a rebuild gives the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELLGARD_TESTS=OFF -DVELLGARD_PACKAGE=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DVELLGARD_DEB_REVISION="$REVISION" >/dev/null
# Only the package's path goes to standard output.
cmake --build "$BUILD" -j"$(nproc)" >&2
(cd "$BUILD" && cpack -G DEB >&2)

DEB="$BUILD/vellgard_$(sed -n 's/^project(vellgard VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)-${REVISION}_$(dpkg --print-architecture).deb"
[ -f "$DEB" ] || { echo "error: cpack did not write $DEB" >&2; exit 1; }
echo "$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")"
