#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Hintwell
# needs, and generates the Russian locale that some tests run under.
# Idempotent and quiet when everything is already there. The lists in
# packages/extra/ belong to tools that install them themselves (the Windows
# cross build, the fuzzers), so a user's machine never gets them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/common.sh"

# Extra lists may be named: scripts/setup.sh extra/fuzz.txt
lists=("$here"/packages/*.txt)
for extra in "$@"; do lists+=("$here/packages/$extra"); done

mapfile -t wanted < <(hw_packages "${lists[@]}")
mapfile -t missing < <(hw_missing "${wanted[@]}")
# The tests also run under a Russian locale, where the C library writes a
# decimal comma (Qt sets the locale from the user's environment).
has_russian_locale() { grep -qix 'ru_RU\.utf-\?8' <<<"$(locale -a 2>/dev/null || true)"; }
need_locale=0
has_russian_locale || need_locale=1
[[ ${#missing[@]} -eq 0 && $need_locale -eq 0 ]] && exit 0

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# One apt at a time, also when several checkouts set up at once.
exec 9>/tmp/hintwell-apt.lock
flock 9
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "setup: installing ${missing[*]}" >&2
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if ! has_russian_locale; then
    echo "setup: generating the locale ru_RU.UTF-8" >&2
    "${sudo_cmd[@]}" localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
