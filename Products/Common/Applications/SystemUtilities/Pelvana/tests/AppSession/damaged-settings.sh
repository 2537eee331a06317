#!/usr/bin/env bash
# damaged-settings.sh APP [CASE...]: starts the utility with a damaged settings file in a fresh
# XDG_CONFIG_HOME, once per kind of damage (elements nested 40,000 deep, a flat file whose one
# value is escaped elements nested 110,000 deep, which the framework parses again when it saves
# at the end, a 100 MB file, a named pipe, a folder, a file the program may not read). Each time the window must come up (a
# start that waited on the pipe would never show it; the wait allows 60 s, stretched by
# PELVANA_TEST_TIME_FACTOR, for a starved machine), a message box and standard error must say where
# the old file was kept, the old file must lie beside the settings untouched, and after Ctrl+Q
# the new settings must have been written at the usual place.
set -euo pipefail
app=${1:?path of the program}
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(nested value large pipe folder unreadable)
factor=${PELVANA_TEST_TIME_FACTOR:-1}
limit_tenths=$((600 * factor))
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    chmod -R u+rwx "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL ($case): $*" >&2; exit 1; }

# wait_for_window PATTERN: the id of the first visible window of the program named PATTERN,
# waiting until the start's limit; empty when none came or the program ended.
wait_for_window() {
    local found=
    while [ "$(elapsed_tenths)" -le "$limit_tenths" ]; do
        found=$(xdotool search --all --onlyvisible --pid "$pid" --name "$1" 2>/dev/null | head -n 1 || true)
        [ -n "$found" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "$found"
}

elapsed_tenths() { echo "($(date +%s.%N) - $started) * 10 / 1" | bc; }

# focus_and_press WINDOW_PATTERN KEYS...: gives the named window the focus (looking it up again
# while a busy display replaces it) and presses the keys.
focus_and_press() {
    local pattern=$1 window
    shift
    for _ in $(seq 1 100); do
        window=$(xdotool search --all --onlyvisible --pid "$pid" --name "$pattern" 2>/dev/null | head -n 1 || true)
        if [ -n "$window" ] && timeout 2 xdotool windowfocus --sync "$window" 2>/dev/null; then
            xdotool key --clearmodifiers "$@"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.2
    done
    fail "the window '$pattern' never took the focus"
}

# is_unchanged CASE PATH: what make_damage put there is still at PATH.
is_unchanged() {
    case $1 in
        nested) [ -f "$2" ] && [ "$(head -c 15 "$2")" = "<PROPERTIES><a>" ] && [ "$(stat -c %s "$2")" -eq 120012 ] ;;
        value) [ -f "$2" ] && [ "$(head -c 36 "$2")" = '<PROPERTIES><VALUE name="Other" val=' ] && [ "$(stat -c %s "$2")" -eq 990053 ] ;;
        large) [ -f "$2" ] && [ "$(stat -c %s "$2")" -eq $((100 * 1024 * 1024)) ] ;;
        pipe) [ -p "$2" ] ;;
        folder) [ -d "$2" ] && [ "$(cat "$2/inside")" = kept ] ;;
        unreadable) [ -f "$2" ] && [ "$(stat -c %a "$2")" = 0 ] ;;
    esac
}

make_damage() {
    case $1 in
        nested) { printf '<PROPERTIES>'; printf '<a>%.0s' $(seq 1 40000); } >"$2" ;;
        value) { printf '<PROPERTIES><VALUE name="Other" val="'; printf '&lt;a&gt;%.0s' $(seq 1 110000); printf '"/></PROPERTIES>'; } >"$2" ;;
        large) truncate -s 100M "$2" ;;   # sparse: no 100 MB written
        pipe) mkfifo "$2" ;;
        folder) mkdir "$2" && echo kept >"$2/inside" ;;
        unreadable) echo '<PROPERTIES/>' >"$2" && chmod 000 "$2" ;;
    esac
}

for case in "${cases[@]}"; do
    config="$work/$case/config"
    home="$work/$case/home"
    mkdir -p "$config/VELL/Vell Pelvana" "$home"
    settings="$config/VELL/Vell Pelvana/Vell Pelvana.preferences"
    moved="$settings.damaged"
    log="$work/$case/app.log"
    make_damage "$case" "$settings"

    # Root reads any file whatever its mode. Without the two capabilities that override file
    # modes in its bounding set (which a container's root may still change), or else in a user
    # namespace of its own, it keeps its user id but loses that override, so the file is
    # unreadable to the program as to any user. Where neither works the case fails: skipping
    # it would let the check of unreadable files go untested without anyone noticing.
    wrapper=()
    if [ "$case" = unreadable ] && [ "$(id -u)" -eq 0 ]; then
        no_override=(setpriv --bounding-set=-dac_override,-dac_read_search --)
        if "${no_override[@]}" true 2>/dev/null && ! "${no_override[@]}" cat "$settings" >/dev/null 2>&1; then
            wrapper=("${no_override[@]}")
        elif unshare --user true 2>/dev/null && ! unshare --user cat "$settings" >/dev/null 2>&1; then
            wrapper=(unshare --user)
        else
            fail "running as root, and neither setpriv nor unshare --user takes away root's read override here"
        fi
    fi

    started=$(date +%s.%N)
    env -i HOME="$home" XDG_CONFIG_HOME="$config" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" \
        PATH="$PATH" LANG=C.UTF-8 "${wrapper[@]}" "$app" >"$log" 2>&1 &
    pid=$!
    ended() { kill -0 "$pid" 2>/dev/null && echo "still running" || echo "the program ended"; }
    [ -n "$(wait_for_window '^Vell Pelvana$')" ] || fail "no window within $((limit_tenths / 10)) s ($(ended)): $(cat "$log")"
    [ -n "$(wait_for_window '^Settings Reset$')" ] || fail "no message box within $((limit_tenths / 10)) s ($(ended)): $(cat "$log")"
    window_seconds=$(printf '%.1f' "$(echo "scale=1; $(elapsed_tenths) / 10" | bc)")
    grep -qF "It was kept as \"$moved\"" "$log" || fail "standard error does not say where the old file went: $(cat "$log")"
    is_unchanged "$case" "$moved" || fail "the old file was not kept as $moved"

    # Close the message, then quit; the settings are written anew at the usual place.
    focus_and_press '^Settings Reset$' Return
    for _ in $(seq 1 100); do
        [ -z "$(xdotool search --all --onlyvisible --pid "$pid" --name '^Settings Reset$' 2>/dev/null || true)" ] && break
        sleep 0.1
    done
    focus_and_press '^Vell Pelvana$' ctrl+q
    for _ in $(seq 1 400); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "the program did not quit after Ctrl+Q"
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" -eq 0 ] || fail "exit code $status: $(cat "$log")"
    [ -f "$settings" ] && grep -q '<VALUE name="MainWindow" val="' "$settings" \
        || fail "no new settings written at $settings"
    is_unchanged "$case" "$moved" || fail "the old file at $moved changed when the new settings were written"
    echo "$case: window and message after ${window_seconds} s; old file kept as $(basename "$moved"), new settings written"
done
