#!/usr/bin/env bash
# Builds the Debian package from a release build:
#   build/release/hintwell_<version>_amd64.deb
# and checks it with lintian (errors fail the script; warnings are shown).
# Prints the package's path on standard output, everything else on standard error.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/lib/common.sh

# install (and so cpack) then needs only what it installs, not the whole tree.
# Only the program (and the packaged changelog and manual page): the package holds nothing else.
HW_JOBS=2 hw_build --setup extra/package.txt --define -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    release --target hintwell hintwell_changelog >&2
rm -f build/release/hintwell_*_amd64.deb
(cd build/release && cpack -G DEB >/dev/null) >&2
deb="$(ls build/release/hintwell_*_amd64.deb)"
echo "package-deb: $deb" >&2
# Shows every tag; fails only on errors.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
echo "$deb"
