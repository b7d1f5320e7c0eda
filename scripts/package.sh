#!/usr/bin/env bash
# Builds the Debian package vellgard_VERSION-REVISION_ARCH.deb from this checkout and prints its path.
#
# usage: scripts/package.sh [--revision N] [--build DIR] [--from DIR]
#   --revision N  Debian revision (default 1)
#   --build DIR   build directory (default build/package); a later call with another revision
#                 reuses its compiled binaries and only packs again. With --from: where the
#                 package is written (default the --from directory)
#   --from DIR    packs the binaries of DIR, a build of this checkout configured for the package
#                 (scripts/test.sh makes build/test so) and built already: nothing compiles
set -euo pipefail
cd "$(dirname "$0")/.."
REVISION=1
BUILD=
FROM=
while [ $# -gt 0 ]; do
    case $1 in
        --revision) REVISION=${2:?--revision needs a value}; shift 2 ;;
        --build) BUILD=${2:?--build needs a directory}; shift 2 ;;
        --from) FROM=${2:?--from needs a directory}; shift 2 ;;
        *) echo "usage: scripts/package.sh [--revision N] [--build DIR] [--from DIR]" >&2; exit 2 ;;
    esac
done

. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $VELLGARD_BUILD_PACKAGES $VELLGARD_PACKAGE_PACKAGES
. scripts/package-flags.sh
# The changelog's date: the commit's time, so that a rebuild gives the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

if [ -n "$FROM" ]; then
    FROM=$(cd "$FROM" && pwd)
    BUILD=${BUILD:-$FROM}
    grep -qx 'VELLGARD_PACKAGE:BOOL=ON' "$FROM/CMakeCache.txt" 2>/dev/null ||
        { echo "error: $FROM is not a build configured with ${PACKAGE_CMAKE_ARGS[*]}" >&2; exit 1; }
    grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)" "$FROM/CMakeCache.txt" ||
        { echo "error: $FROM is a build of another checkout" >&2; exit 1; }
    # Only the revision changes: the changelog is made again, the binaries stay as they are.
    cmake -S . -B "$FROM" -DVELLGARD_DEB_REVISION="$REVISION" >/dev/null
    cmake --build "$FROM" --target vellgard vellgard-session vellgard-package-docs >&2
    mkdir -p "$BUILD"
    (cd "$FROM" && cpack -G DEB -B "$(cd "$BUILD" && pwd)" >&2)
else
    BUILD=${BUILD:-build/package}
    export_package_flags
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELLGARD_TESTS=OFF "${PACKAGE_CMAKE_ARGS[@]}" \
        -DVELLGARD_DEB_REVISION="$REVISION" >/dev/null
    # Only the package's path goes to standard output.
    cmake --build "$BUILD" -j"$(nproc)" >&2
    (cd "$BUILD" && cpack -G DEB >&2)
fi

DEB="$BUILD/vellgard_$(sed -n 's/^project(vellgard VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)-${REVISION}_$(dpkg --print-architecture).deb"
[ -f "$DEB" ] || { echo "error: cpack did not write $DEB" >&2; exit 1; }
echo "$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")"
