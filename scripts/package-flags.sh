# The settings of a build that the Debian package is made from; sourced by scripts/package.sh and
# scripts/test.sh (whose build the package test packs).
# shellcheck shell=bash
PACKAGE_CMAKE_ARGS=(-DVELLGARD_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr)

# export_package_flags: Debian's hardening flags (stack protector, fortify, relro, now) for the
# compiler and the linker; no debug information, as the binaries are stripped. CMake reads them
# when it configures a build directory for the first time.
export_package_flags() {
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
    eval "$(dpkg-buildflags --export=sh)"
    # CMake reads no CPPFLAGS: the fortify define goes with the compiler flags.
    export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
}
