#!/usr/bin/env bash
# Regenerates the README's manual section, from its "## Manual" heading to
# the end of the file, from the manual page docs/tarn.1:
#   scripts/readme-manual.sh            rewrite README.md
#   scripts/readme-manual.sh --check    change nothing; fail when out of date
# The page is rendered as plain ASCII text at 80 columns, as a console shows
# it, without bold or underline.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
readme=$here/README.md
page=$here/docs/tarn.1
heading='## Manual'

section() {
  printf '%s\n\n' "$heading"
  cat <<'TEXT'
Build the Debian package from a clean build tree, and install it with its
dependencies; `man tarn` then shows the manual below:

    scripts/package.sh
    apt install ./tarn_*.deb

Without a package, `cmake --install build` installs the binary and the
manual page under /usr/local. This section is the manual page `docs/tarn.1`
as a console shows it; `scripts/readme-manual.sh` regenerates it.

TEXT
  printf '```text\n'
  # Overstrikes removed, trailing blanks cut, runs of empty lines squeezed,
  # empty lines at both ends dropped.
  LC_ALL=C groff -man -Tascii -rLL=78n -P-cbu "$page" |
    sed -e 's/.\x08//g' -e 's/[[:space:]]*$//' | cat -s |
    sed -e '/./,$!d' | sed -e ':a' -e '/^\n*$/{$d;N;ba' -e '}'
  printf '```\n'
}

grep -qx "$heading" "$readme" || { echo "readme-manual: no '$heading' line in $readme" >&2; exit 1; }
new=$(mktemp)
trap 'rm -f "$new"' EXIT
sed -n "/^$heading\$/q;p" "$readme" > "$new"
section >> "$new"

if [ "${1:-}" = "--check" ]; then
  if ! cmp -s "$new" "$readme"; then
    echo "readme-manual: the manual section of README.md differs from docs/tarn.1;" >&2
    echo "run scripts/readme-manual.sh" >&2
    diff -u "$readme" "$new" | head -40 >&2 || true
    exit 1
  fi
  exit 0
fi
cp "$new" "$readme"
