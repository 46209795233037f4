#!/usr/bin/env bash
# Builds the Debian package (scripts/package-deb.sh, lintian included) and
# tests it: tests/package/deb_test.sh inside scripts/test-env.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
deb="$(scripts/package-deb.sh)"
scripts/test-env.sh tests/package/deb_test.sh "$deb"
