#!/usr/bin/env bash
# Sets the machine up, builds a release and starts Hintwell. Arguments go to
# the program (Qt's own options, such as -platform, work here).
#
#   scripts/run.sh --demo   the whole flow without an account: a local
#                           stand-in of the Hintwell service answers (sign in
#                           with the code it prints), in a separate state
#                           directory, so your own sign-in is left alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/lib/common.sh

demo=0
if [[ "${1:-}" == "--demo" ]]; then
    demo=1
    shift
fi

targets=(hintwell)
if [[ $demo == 1 ]]; then targets+=(hintwell-standin); fi
hw_build release --target "${targets[@]}"

if [[ $demo == 0 ]]; then
    exec build/release/app/hintwell "$@"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/hintwell-demo.XXXXXX")"
mkdir -p "$work/home"
standin_pid=""

cleanup() {
    if [[ -n "$standin_pid" ]]; then
        kill "$standin_pid" 2>/dev/null || true
        wait "$standin_pid" 2>/dev/null || true
    fi
    # The demo's sign-in went to your keyring; take it out again.
    local session="$work/home/.config/Hintwell/session.json"
    if [[ -f "$session" ]] && command -v secret-tool >/dev/null && command -v python3 >/dev/null; then
        local ref
        ref="$(python3 - "$session" <<'EOF' 2>/dev/null || true
import base64, json, sys
text = base64.b64decode(json.load(open(sys.argv[1])).get("token_protected", "")).decode()
prefix = "hintwell-secret-service:"
print(text[len(prefix):] if text.startswith(prefix) else "")
EOF
)"
        if [[ -n "$ref" ]]; then secret-tool clear ref "$ref" 2>/dev/null || true; fi
    fi
    rm -rf "$work"
}
trap cleanup EXIT

build/release/tools/standin/hintwell-standin >"$work/standin.out" 2>"$work/standin.log" &
standin_pid=$!
for _ in $(seq 100); do
    [[ -s "$work/standin.out" ]] && grep -q '^code ' "$work/standin.out" && break
    if ! kill -0 "$standin_pid" 2>/dev/null; then
        echo "run.sh: the stand-in service did not start:" >&2
        cat "$work/standin.log" >&2
        exit 1
    fi
    sleep 0.1
done
url="$(sed -n 1p "$work/standin.out")"
code="$(sed -n 's/^code //p' "$work/standin.out")"
if [[ -z "$url" || -z "$code" ]]; then
    echo "run.sh: the stand-in service printed no address" >&2
    exit 1
fi

cat <<EOF
Hintwell demo: a local stand-in of the service runs at $url
  1. Sign in with the code $code (no Telegram needed).
  2. Press «Слушать» and let your speakers play someone speaking (a video, a call):
     every phrase comes back as the same interview question with a sample hint.
  The stand-in's request log: $work/standin.log (removed when the demo ends).
EOF

# The demo keeps its state apart from yours; the desktop session's cookies
# stay reachable from the other home.
demo_env=(HOME="$work/home" HINTWELL_API_BASE="$url")
if [[ -z "${XAUTHORITY:-}" && -f "$HOME/.Xauthority" ]]; then
    demo_env+=(XAUTHORITY="$HOME/.Xauthority")
fi
if [[ -z "${PULSE_COOKIE:-}" && -f "$HOME/.config/pulse/cookie" ]]; then
    demo_env+=(PULSE_COOKIE="$HOME/.config/pulse/cookie")
fi
status=0
env -u API_BASE -u HINTWELL_BEARER_TOKEN -u WEB_SESSION_TOKEN "${demo_env[@]}" \
    build/release/app/hintwell "$@" || status=$?
exit "$status"
