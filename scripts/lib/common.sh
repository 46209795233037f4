# What several scripts share; sourced, never run:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

# The repository's root.
hw_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# hw_packages LIST...: the package names the list files hold (one a line,
# "#" comments and blanks ignored), each once.
hw_packages() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$@" | grep -v '^$' | sort -u || true
}

# hw_missing PACKAGE...: those of the Debian packages that are not installed.
hw_missing() {
    local pkg status
    for pkg in "$@"; do
        status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
        [[ "$status" == "install ok installed" ]] || echo "$pkg"
    done
}

# hw_logged LOG LINES COMMAND...: runs the command with its output in LOG;
# when it fails, shows the log's last LINES lines and fails.
hw_logged() {
    local log="$1" lines="$2"
    shift 2
    "$@" >"$log" 2>&1 && return 0
    tail -n "$lines" "$log" >&2
    return 1
}

# hw_build [--setup LIST]... [--define -DNAME=VALUE]... PRESET [BUILD ARGUMENT...]
# Installs what is missing (scripts/setup.sh, with the extra lists named),
# configures the preset quietly, and builds it with every core ($HW_JOBS
# overrides); the build arguments (--target ...) go to cmake --build.
hw_build() {
    local setup=() defines=()
    while [[ $# -gt 0 ]]; do
        case "$1" in
            --setup) setup+=("$2"); shift 2 ;;
            --define) defines+=("$2"); shift 2 ;;
            *) break ;;
        esac
    done
    local preset="$1"
    shift
    "$hw_root/scripts/setup.sh" "${setup[@]}"
    (cd "$hw_root" && cmake --preset "$preset" "${defines[@]}" >/dev/null)
    (cd "$hw_root" && cmake --build --preset "$preset" "$@" -- -j"${HW_JOBS:-$(nproc)}")
}

# The ThreadSanitizer options every run under the tsan preset uses (CMake
# reads the same file for the tests that set their own).
hw_tsan_options() {
    echo "suppressions=$hw_root/scripts/sanitizers/tsan.supp:$(<"$hw_root/scripts/sanitizers/tsan.options")"
}

# The libFuzzer targets, as fuzz/CMakeLists.txt declares them.
hw_fuzz_targets() {
    sed -n 's/^hintwell_fuzzer(fuzz_\([a-z0-9_]*\).*/\1/p' "$hw_root/fuzz/CMakeLists.txt"
}
