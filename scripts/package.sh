#!/usr/bin/env bash
# Builds the Debian package tarnix-exporter into build/package/ and prints its
# path. Compiler and linker flags are Debian's own (dpkg-buildflags, all
# hardening on), so the binaries are built apart from the test builds.
#   bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
dir=build/package
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
# Without -g: the package's binaries are stripped (CPACK_STRIP_FILES), so
# debug information would only lengthen the build.
no_debug() { sed -E 's/(^| )-g( |$)/ /g'; }
CFLAGS="$(dpkg-buildflags --get CFLAGS | no_debug) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS | no_debug) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTARNIX_BUILD_TESTS=OFF -DTARNIX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" >&2
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/tarnix-exporter_*.deb
