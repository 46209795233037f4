#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds, starts
# what the tests need (scripts/test-env.sh), runs every ctest suite and stops
# what it started.
#   scripts/test.sh                 default (dev) build, all labels
#   scripts/test.sh --preset asan   the same under Address + UB sanitizers
#   scripts/test.sh -L unit         extra arguments go to ctest
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

preset=dev
ctest_args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --preset) preset="$2"; shift 2 ;;
        --asan) preset=asan; shift ;;
        --tsan) preset=tsan; shift ;;
        *) ctest_args+=("$1"); shift ;;
    esac
done

scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- -j"$(nproc)"
mkdir -p build/artifacts

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
scripts/test-env.sh ctest --test-dir "build/$preset" --output-on-failure \
    -j"$(nproc)" "${ctest_args[@]}"
