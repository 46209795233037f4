#!/usr/bin/env bash
# Sets the machine up, builds a release and starts Hintwell. Arguments go to
# the program (Qt's own options, such as -platform, work here).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target hintwell -- -j"$(nproc)"
exec build/release/app/hintwell "$@"
