#!/usr/bin/env bash
# Every test, as CI runs it: the format check, the Windows cross build under Wine first (it
# installs its tools without recommends), then the whole Linux suite, the same
# suite under Address + UB sanitizers and under ThreadSanitizer, the Debian
# package with its test, and a short run of every fuzzer. Each stage prints
# its wall time.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

stage() {
    local name="$1" start=$SECONDS
    shift
    echo "=== ci: $name" >&2
    "$@"
    echo "=== ci: $name passed in $((SECONDS - start)) s" >&2
}

stage format scripts/check-format.sh
stage windows bash scripts/test-windows.sh
stage tests scripts/test.sh
stage asan scripts/test.sh --asan
stage tsan scripts/test.sh --tsan
stage package scripts/test-package.sh
stage fuzz scripts/fuzz.sh --smoke
echo "=== ci: all stages passed in $SECONDS s" >&2
