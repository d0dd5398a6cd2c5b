#!/usr/bin/env bash
# Builds the Debian package of the desktop client from this tree:
#   ./scripts/package.sh [BUILD_DIR]      (default: build)
# and leaves velnor-desktop_<version>_<arch>.deb in BUILD_DIR/package, checked
# with lintian when lintian is installed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"${VELNOR_JOBS:-2}" --target velnor-desktop VelnorAppTraffic \
  velnor_ui_translations velnor_package_changelog velnor_package_manual
(cd "$build" && cpack -G DEB -B "$build/package" >&2)
deb=$(ls -t "$build"/package/velnor-desktop_*.deb | head -n1)
if command -v lintian >/dev/null; then
  # Errors fail the build; warnings are shown.
  lintian --fail-on error --no-tag-display-limit "$deb" >&2
fi
echo "$deb"
