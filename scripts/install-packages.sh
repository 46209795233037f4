#!/usr/bin/env bash
# Installs the Debian packages a list file names (one a line, # comments) that
# are missing, without recommends.
#   scripts/install-packages.sh scripts/packages/extra/windows.txt
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
mapfile -t wanted < <(hw_packages "$1")
mapfile -t missing < <(hw_missing "${wanted[@]}")
[[ ${#missing[@]} -gt 0 ]] || exit 0
echo "install-packages: installing ${missing[*]}" >&2
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
flock /tmp/hintwell-apt.lock "${sudo_cmd[@]}" apt-get update -qq
flock /tmp/hintwell-apt.lock "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
