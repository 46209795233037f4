#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Hintwell
# needs. Idempotent and quiet when everything is already there. The lists in
# packages/extra/ belong to tools that install them themselves (the Windows
# cross build, the fuzzers), so a user's machine never gets them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Extra lists may be named: scripts/setup.sh extra/fuzz.txt
lists=("$here"/packages/*.txt)
for extra in "$@"; do lists+=("$here/packages/$extra"); done

mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# One apt at a time, also when several checkouts set up at once.
exec 9>/tmp/hintwell-apt.lock
flock 9
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
