#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds, starts
# what the tests need (scripts/test-env.sh), runs every ctest suite and stops
# what it started.
#   scripts/test.sh                 default (dev) build, all labels
#   scripts/test.sh --asan          the same under Address + UB sanitizers
#   scripts/test.sh --tsan -L unit  the unit suites under ThreadSanitizer
#   scripts/test.sh --preset X      any configure preset with tests
#   scripts/test.sh -L unit         extra arguments go to ctest
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/lib/common.sh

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

hw_build "$preset"
mkdir -p build/artifacts

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

# Sanitizer run-time options and the shared suppressions of system-library
# noise; a test that sets its own in its ENVIRONMENT replaces these.
supp="$root/scripts/sanitizers"
case "$preset" in
    asan)
        export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}"
        export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}"
        export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
        ;;
    tsan)
        export TSAN_OPTIONS="${TSAN_OPTIONS:-$(hw_tsan_options)}"
        ;;
esac
scripts/test-env.sh ctest --test-dir "build/$preset" --output-on-failure \
    -j"$(nproc)" "${ctest_args[@]}"
