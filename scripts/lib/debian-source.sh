# Shared by the scripts that build libraries from Debian's own source
# packages into the cache outside the repository (scripts/windows-deps.sh).
# The caller sets `cache` and defines `log`,
# `source_version NAME` and `prefix_of NAME`; the builds are `build_NAME
# PREFIX WORK` functions of its own.

apt_options() {
    local dir="$1"
    echo "-o Dir::Etc::SourceList=$dir/sources.list -o Dir::Etc::SourceParts=/dev/null \
-o Dir::State::Lists=$dir/lists -o Dir::Cache=$dir -o Dir::Cache::archives=$dir/archives \
-o Debug::NoLocking=1 -o APT::Sandbox::User=root"
}

# Options for apt-get that read only a private sources list: deb-src lines for
# the machine's own suites.
apt_private() {
    local dir="$cache/apt"
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    if [[ ! -f "$dir/sources.list" ]]; then
        # One deb-src line per suite of the machine's own deb822 sources (the
        # archive, its updates and the security archive), with their keyrings.
        if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
            awk '
                function flush() {
                    if (uris != "" && suites != "") {
                        n = split(suites, s, " ")
                        split(uris, u, " ")
                        for (i = 1; i <= n; i++)
                            printf "deb-src [signed-by=%s] %s %s %s\n", key, u[1], s[i], comps
                    }
                    uris = suites = key = ""; comps = "main"
                }
                BEGIN { comps = "main" }
                /^[[:space:]]*$/ { flush(); next }
                /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
                /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
                /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
                /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); key = $0 }
                END { flush() }
            ' /etc/apt/sources.list.d/debian.sources >"$dir/sources.list.new"
        fi
        if [[ ! -s "$dir/sources.list.new" ]]; then
            echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
                "http://deb.debian.org/debian bookworm main" >"$dir/sources.list.new"
        fi
        mv "$dir/sources.list.new" "$dir/sources.list"
    fi
    apt_options "$dir"
}

# Downloads NAME at VERSION into $cache/src/NAME_VERSION and prints that folder.
fetch_source() {
    local name="$1" version="$2" dir="$cache/src/$1_${2//[:~]/_}" opts
    if [[ ! -f "$dir/.complete" ]]; then
        opts="$(apt_private)"
        log "downloading the source of $name $version"
        # shellcheck disable=SC2086
        apt-get $opts -qq update
        rm -rf "$dir" && mkdir -p "$dir"
        # shellcheck disable=SC2086
        (cd "$dir" && apt-get $opts -qq source --download-only "$name=$version" >/dev/null)
        touch "$dir/.complete"
    fi
    echo "$dir"
}

# Unpacks the upstream tarball of a downloaded source into a fresh folder and
# prints it; apply_debian_patches adds the Debian revision's fixes.
unpack_orig() {
    local src="$1" into="$2" tarball
    tarball="$(ls "$src"/*.orig.tar.* 2>/dev/null | head -n1)"
    if [[ -z "$tarball" ]]; then
        log "no upstream tarball in $src"
        return 1
    fi
    rm -rf "$into" && mkdir -p "$into"
    tar -xf "$tarball" -C "$into" --strip-components=1
    echo "$into"
}

# Applies the Debian revision's patches (security fixes among them) to an
# unpacked upstream tree, up to the line "Do not add patches below" that some
# packages keep for the patches of their other flavours. Further arguments
# name patches to leave out: changes to Debian's own packaging builds only.
apply_debian_patches() {
    local download="$1" src="$2" debian patch skip
    shift 2
    debian="$(ls "$download"/*.debian.tar.* 2>/dev/null | head -n1)"
    [[ -n "$debian" ]] || return 0
    tar -xf "$debian" -C "$src"
    [[ -f "$src/debian/patches/series" ]] || return 0
    while read -r patch rest; do
        [[ "$patch" == "#" && "$rest" == "Do not add patches below"* ]] && break
        [[ -z "$patch" || "$patch" == \#* ]] && continue
        for skip in "$@"; do [[ "$patch" == "$skip" ]] && continue 2; done
        patch -d "$src" -p1 -s --no-backup-if-mismatch <"$src/debian/patches/$patch" ||
            { log "$(basename "$download"): the Debian patch $patch does not apply"; return 1; }
    done <"$src/debian/patches/series"
}

# Builds NAME into its cache prefix unless it is already there.
ensure() {
    local name="$1" prefix
    prefix="$(prefix_of "$name")"
    [[ -f "$prefix/.complete" ]] && return 0
    mkdir -p "$(dirname "$prefix")"
    exec 7>"$prefix.lock"
    flock 7
    if [[ -f "$prefix/.complete" ]]; then exec 7>&-; return 0; fi
    local work="$cache/work/$(basename "$prefix")" start=$SECONDS
    log "building $name ($(source_version "$name")) into $prefix; it is not in the cache"
    if declare -p build_note >/dev/null 2>&1 && [[ -n "${build_note[$name]:-}" ]]; then
        log "${build_note[$name]}"
    fi
    rm -rf "$prefix" "$work" && mkdir -p "$work"
    "build_${name//-/_}" "$prefix" "$work"
    touch "$prefix/.complete"
    rm -rf "$work"
    log "built $name in $((SECONDS - start)) s"
    exec 7>&-
}

