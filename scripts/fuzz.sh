#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, Address + UB
# sanitizers) and runs each one for a fixed number of runs, starting from its
# seed corpus in tests/data/fuzz/<target>/. Exits non-zero when any target
# finds a crash, a leak or a time-out; the input that did it is kept in
# build/fuzz/artifacts/.
#   scripts/fuzz.sh                 250 000 runs per target (10^6 in all)
#   scripts/fuzz.sh --runs N        N runs per target
#   scripts/fuzz.sh --smoke         20 000 runs per target (CI)
#   scripts/fuzz.sh format answers  only the named targets
#   scripts/fuzz.sh --list          the targets (fuzz/CMakeLists.txt declares them)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/lib/common.sh

mapfile -t all_targets < <(hw_fuzz_targets)
runs=250000
targets=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --smoke) runs=20000; shift ;;
        --list) printf '%s\n' "${all_targets[@]}"; exit 0 ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
    [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
done

hw_build --setup extra/fuzz.txt fuzz --target hintwell_fuzzers

out=build/fuzz
mkdir -p "$out/artifacts" "$out/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}${UBSAN_OPTIONS:+:}print_stacktrace=1:halt_on_error=1"

failed=()
summary=()
for t in "${targets[@]}"; do
    corpus="$out/corpus/$t"
    mkdir -p "$corpus"
    log="$out/logs/$t.log"
    echo "fuzz: $t, $runs runs" >&2
    status=0
    # New inputs go to the working corpus; the seeds are only read.
    "$out/fuzz/fuzz_$t" -runs="$runs" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$t-" "$corpus" "tests/data/fuzz/$t" >"$log" 2>&1 || status=$?
    done_runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    if [[ $status -ne 0 ]]; then
        failed+=("$t")
        grep -E '^(==[0-9]+==ERROR|SUMMARY|FUZZ |.*runtime error)' "$log" | head -5 >&2 || true
        echo "fuzz: $t FAILED (exit $status), see $log and $out/artifacts/" >&2
    fi
    summary+=("$(printf '%-12s %10s runs %8s exec/s  %s' "$t" "${done_runs:-?}" "${rate:-?}" \
        "$([[ $status -eq 0 ]] && echo ok || echo FAILED)")")
done

printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz: findings in ${failed[*]}" >&2
    exit 1
fi
