#!/usr/bin/env bash
# Sets up, builds and runs tarn: scripts/run.sh [ARGS...]
# Without arguments it prints the SHA-1 of the README. The set-up and the
# build show their progress on standard error (the first build takes about
# a minute), so that standard output holds only the tool's own output.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
echo "run: building $here/build" >&2
"$here/scripts/build.sh" build >&2
[ $# -gt 0 ] || set -- "$here/README.md"
exec "$here/build/tarn" "$@"
