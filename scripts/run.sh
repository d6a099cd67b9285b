#!/usr/bin/env bash
# Sets up, builds and runs tarn: scripts/run.sh [ARGS...]
# Without arguments it prints the SHA-1 of the README.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" build >/dev/null
[ $# -gt 0 ] || set -- "$here/README.md"
exec "$here/build/tarn" "$@"
