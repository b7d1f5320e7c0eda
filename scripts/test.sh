#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_packages $VELLGARD_BUILD_PACKAGES $VELLGARD_RUN_PACKAGES $VELLGARD_PACKAGE_PACKAGES \
    $VELLGARD_IMAGE_PACKAGES $VELLGARD_CONTAINER_TEST_PACKAGES
install_npm_client

JOBS=$(nproc)
# Configured for the package as well (Debian's hardening flags, install rules): the package test
# packs these binaries instead of compiling its own.
(. scripts/package-flags.sh && export_package_flags &&
    cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLGARD_WERROR=ON "${PACKAGE_CMAKE_ARGS[@]}" >/dev/null)
cmake --build build/test -j"$JOBS"
(cd build/test && ctest --output-on-failure -j"$JOBS" --timeout 300)
# The suite again under ASan+UBSan, the concurrency tests under TSan, then the fuzzers.
bash scripts/sanitize-and-fuzz.sh
