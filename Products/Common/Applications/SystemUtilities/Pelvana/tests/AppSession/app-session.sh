#!/usr/bin/env bash
# app-session.sh APP SCREENSHOT_DIR: starts the utility as a user would (empty home folder,
# no settings), checks its window, quits it by Ctrl+Q and by its menu (exit code 0 each time),
# checks the settings file and that a second start reads it back, that a start while it runs
# says so on standard error and ends, and writes screenshots of
# the English and the Japanese window (with the Help menu open) to SCREENSHOT_DIR.
set -euo pipefail
app=${1:?path of the program}
shots=${2:?screenshot folder}
mkdir -p "$shots"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
settings="$home/.config/VELL/Vell Pelvana/Vell Pelvana.preferences"
pid=
window=
# The waits below allow 40 s for a window to show or a program to end (a CI machine may be
# busy with other builds); each ends as soon as its condition holds.

fail() { echo "FAIL: $*" >&2; [ -n "$pid" ] && kill "$pid" 2>/dev/null; exit 1; }

# wait_painted IMPORT_ARGS...: waits until what import (ImageMagick) captures with these
# arguments shows more than one colour and is the same in two captures a tenth of a second
# apart: the paint has been done and nothing is still being drawn.
wait_painted() {
    local previous= current
    for _ in $(seq 1 400); do
        import "$@" "ppm:$home/capture.ppm" 2>/dev/null || true
        if [ -s "$home/capture.ppm" ] && [ "$(identify -format '%k' "$home/capture.ppm")" -gt 1 ]; then
            current=$(md5sum <"$home/capture.ppm")
            [ "$current" = "$previous" ] && return 0
            previous=$current
        fi
        kill -0 "$pid" 2>/dev/null || fail "the program ended while its window was drawn: $(cat "$home/app.log")"
        sleep 0.1
    done
    fail "the window was never drawn completely"
}

# start LANGUAGE: starts the program and waits for its window.
start() {
    env -i HOME="$home" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" \
        LANGUAGE="$1" LANG=C.UTF-8 "$app" \
        >"$home/app.log" 2>&1 &
    pid=$!
    window=
    for _ in $(seq 1 400); do
        window=$(xdotool search --all --pid "$pid" --name '^Vell Pelvana$' 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the program ended before showing its window: $(cat "$home/app.log")"
        sleep 0.1
    done
    [ -n "$window" ] || fail "no window titled 'Vell Pelvana'"
    # Focus it; on a loaded machine the window first found may already have been replaced
    # (BadWindow), so look it up again until the focus takes.
    local focused=
    for _ in $(seq 1 100); do
        window=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Vell Pelvana$' 2>/dev/null | head -n 1 || true)
        if [ -n "$window" ] && timeout 2 xdotool windowfocus --sync "$window" 2>/dev/null; then
            focused=1
            break
        fi
        kill -0 "$pid" 2>/dev/null || fail "the program ended before its window took the focus: $(cat "$home/app.log")"
        sleep 0.2
    done
    [ -n "$focused" ] || fail "the window never took the focus"
    # The menu bar is installed from the message loop; the window is drawn once it is there.
    wait_painted -window "$window"
}

# expect_exit HOW: waits for the program to end and checks its exit code.
expect_exit() {
    local status=0
    for _ in $(seq 1 400); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        import -window root "$shots/not-quit.png" 2>/dev/null || true
        fail "the program did not quit after $1 (the screen is in $shots/not-quit.png): $(cat "$home/app.log")"
    fi
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "exit code $status after $1"
    pid=
}

geometry() { xdotool getwindowgeometry --shell "$window"; }

visible_windows() { xdotool search --all --onlyvisible --pid "$pid" 2>/dev/null | wc -l; }

# open_menu X: clicks the menu bar X pixels from the window's left edge and waits for the
# menu's own window to show. A click that found no menu bar yet (a loaded machine can hold the
# program back between its first paint and the installation of its menu bar) is repeated.
open_menu() {
    eval "$(geometry)"
    local before
    before=$(visible_windows)
    for _ in $(seq 1 5); do
        xdotool mousemove "$((X + $1))" "$((Y + 10))" click 1
        for _ in $(seq 1 80); do
            [ "$(visible_windows)" -gt "$before" ] && break 2
            sleep 0.1
        done
    done
    [ "$(visible_windows)" -gt "$before" ] || fail "the menu did not open"
    eval "$(geometry)"
    wait_painted -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}"
}

# close_menu: presses Escape and waits for the open menu's window to go.
close_menu() {
    local menu_open
    menu_open=$(visible_windows)
    xdotool key Escape
    for _ in $(seq 1 400); do
        [ "$(visible_windows)" -lt "$menu_open" ] && return 0
        sleep 0.1
    done
    fail "the menu did not close after Escape"
}

# shot NAME: the window alone, then the screen area around it (so open menus show too).
shot() {
    import -window "$window" "$shots/$1.png"
}
shot_with_menu() {
    eval "$(geometry)"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/$1.png"
}

# shots_then_ctrl_q NAME: the window, then the window with its Help menu open, then Ctrl+Q.
shots_then_ctrl_q() {
    shot "$1"
    open_menu 125
    shot_with_menu "$1-help-menu"
    close_menu
    xdotool key --clearmodifiers ctrl+q
    expect_exit "Ctrl+Q ($1)"
}

# --- First start: English, no settings; quit with Ctrl+Q --------------------------------------
[ ! -e "$settings" ] || fail "settings exist before the first start"
start ""
eval "$(geometry)"
[ "$WIDTH" -eq 800 ] || fail "window width $WIDTH, expected 800"
shots_then_ctrl_q pelvana-en
[ -f "$settings" ] || fail "no settings file at $settings"
grep -q '<VALUE name="MainWindow" val="' "$settings" || fail "window placement not saved: $(cat "$settings")"
echo "first start: window shown, Ctrl+Q quit with 0, settings at $settings"

# --- Second start reads the settings back: the placement we write is where the window opens ----
sed -i 's|<VALUE name="MainWindow" val="[^"]*"/>|<VALUE name="MainWindow" val="64 48 800 734"/>|' "$settings"
start ""
eval "$(geometry)"
[ "$X" -eq 64 ] && [ "$Y" -eq 48 ] || fail "second start at $X,$Y, expected the saved 64,48"
# Starting it again while it runs says so on standard error and ends; the first one goes on.
second_log="$home/second.log"
timeout 20 env -i HOME="$home" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" LANG=C.UTF-8 \
    "$app" >"$second_log" 2>&1 || fail "a start while running ended with $? instead of quitting: $(cat "$second_log")"
grep -q "Vell Pelvana is already running." "$second_log" || fail "a start while running said nothing: $(cat "$second_log")"
kill -0 "$pid" 2>/dev/null || fail "the running program ended when it was started again"
echo "start while running: said it is already running on standard error, quit"
# Quit from the application menu: open it, go to its last item (Quit), press Return. Each key
# is checked for what it does. Up must light the menu's last item (its bottom band changes);
# if nothing in the menu changed, the menu is closed and opened again for a fresh try, so a key
# that a loaded machine delivered before the menu took the keyboard is not lost, and a late Up
# never lands in a menu where another Up already moved. Return is pressed again only while the
# menu is still open and the program still runs.
menu_capture() { # menu_capture [CROP]: a digest of the menu window's image (or of a part of it)
    import -window "$menu" ${1:+-crop "$1"} "ppm:$home/menu.ppm" 2>/dev/null && md5sum <"$home/menu.ppm"
}
on_quit=
for _ in $(seq 1 3); do
    windows_before=$(xdotool search --all --onlyvisible --pid "$pid" 2>/dev/null | sort || true)
    open_menu 30
    menu_open=$(visible_windows)
    menu=$(comm -13 <(echo "$windows_before") \
        <(xdotool search --all --onlyvisible --pid "$pid" 2>/dev/null | sort) | head -n 1 || true)
    [ -n "$menu" ] || fail "the menu's window was not found"
    eval "$(xdotool getwindowgeometry --shell "$menu")"
    bottom="${WIDTH}x12+0+$((HEIGHT - 16))"
    opened=$(menu_capture)
    opened_bottom=$(menu_capture "$bottom")
    xdotool key Up
    for _ in $(seq 1 200); do
        [ "$(menu_capture "$bottom")" != "$opened_bottom" ] && { on_quit=1; break 2; }
        [ "$(menu_capture)" != "$opened" ] && fail "Up lit another item than the menu's last (Quit)"
        sleep 0.1
    done
    close_menu
done
[ -n "$on_quit" ] || fail "the open menu never answered the Up key"
wait_painted -window "$menu"
for _ in $(seq 1 4); do
    xdotool key Return
    for _ in $(seq 1 100); do
        { [ "$(visible_windows)" -lt "$menu_open" ] || ! kill -0 "$pid" 2>/dev/null; } && break 2
        sleep 0.1
    done
done
expect_exit "the menu's Quit"
echo "second start: saved placement read back, menu Quit quit with 0"

# --- Japanese -----------------------------------------------------------------------------------
start ja
shots_then_ctrl_q pelvana-ja
echo "screenshots: $shots/pelvana-en.png $shots/pelvana-ja.png (and -help-menu)"
