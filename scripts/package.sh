#!/usr/bin/env bash
# Builds the Debian package of tarn from a clean build tree:
#   scripts/package.sh [OUTDIR]
# Installs what the build needs (scripts/setup.sh), configures a fresh
# Release tree in build-package (removed first, tests left out), builds it
# and writes tarn_<version>_<arch>.deb into OUTDIR (default: the top of the
# work tree). TARN_MAINTAINER in the environment sets the package's
# maintainer field ("Name <address>").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here}
dir=$here/build-package
"$here/scripts/setup.sh"
rm -rf "$dir"
config=(-DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF)
[ -z "${TARN_MAINTAINER:-}" ] || config+=("-DTARN_MAINTAINER=$TARN_MAINTAINER")
cmake -S "$here" -B "$dir" "${config[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cpack --config "$dir/CPackConfig.cmake" -B "$dir" >/dev/null
mkdir -p "$out"
for deb in "$dir"/*.deb; do
  cp "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
