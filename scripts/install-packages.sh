#!/usr/bin/env bash
# Installs the Debian packages a list file names (one a line, # comments) that
# are missing, without recommends.
#   scripts/install-packages.sh scripts/packages/extra/windows.txt
set -euo pipefail
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -gt 0 ]] || exit 0
echo "install-packages: installing ${missing[*]}" >&2
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
flock /tmp/hintwell-apt.lock "${sudo_cmd[@]}" apt-get update -qq
flock /tmp/hintwell-apt.lock "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
