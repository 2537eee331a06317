#!/usr/bin/env bash
# xvfb.sh start|stop|check FILE: the virtual display that a build tree's window tests and
# screenshots use. FILE (in the build tree) names it: start writes ":NUMBER PID" there, with the
# number Xvfb found free (-displayfd), and the window tests read DISPLAY from it before main()
# (core/tests/Support/TestDisplayFromFile.cpp). So the test runs of several trees or clones on
# one machine each own their display, and a stop ends only the server its own start made.
# start is idempotent: the server FILE names is kept while it runs and answers.
# The server runs with -noreset. By default an X server resets when its last client leaves,
# and a program that connects in that moment is refused: one window test ends, the next one's
# first connection fails, and the atoms it made for the framework are gone before the
# framework looks them up. check shows that the server keeps what one client left for the next.
set -u
action=${1:?start, stop or check}
file=${2:?the file that names the display}

# Reads FILE into $display and $pid; false when it names no server of ours that still runs.
read_display() {
    display= pid=
    [ -s "$file" ] && read -r display pid < "$file" || return 1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

case "$action" in
start)
    if read_display && xdpyinfo -display "$display" >/dev/null 2>&1; then
        exit 0
    fi
    number_file="$file.number"
    rm -f "$file" "$number_file"
    # Xvfb writes the number of the display it took to descriptor 3 once clients may connect.
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
        >"$file.log" 2>&1 </dev/null 3>"$number_file" &
    pid=$!
    for _ in $(seq 1 100); do
        if [ -s "$number_file" ] && number=$(tr -dc 0-9 < "$number_file") && [ -n "$number" ] &&
            xdpyinfo -display ":$number" >/dev/null 2>&1; then
            echo ":$number $pid" > "$file"
            rm -f "$number_file"
            exit 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "Xvfb did not start a display for the window tests" >&2
    cat "$file.log" >&2
    kill "$pid" 2>/dev/null
    exit 1
    ;;
stop)
    if read_display; then
        kill "$pid" 2>/dev/null
    fi
    rm -f "$file"
    exit 0
    ;;
check)
    if ! read_display; then
        echo "No display of this tree's window tests runs (see $file)" >&2
        exit 1
    fi
    # One client leaves a property on the root window and disconnects; a server that reset
    # would have dropped it (or refused the next connection while resetting).
    marker="kept-$$"
    xprop -display "$display" -root -f _PELVANA_DISPLAY_PROBE 8s -set _PELVANA_DISPLAY_PROBE "$marker" || exit 1
    for _ in 1 2 3; do
        seen=$(xprop -display "$display" -root _PELVANA_DISPLAY_PROBE 2>&1)
        case "$seen" in
        *"\"$marker\""*) ;;
        *)
            echo "The X server on $display did not keep a property between two clients: $seen" >&2
            exit 1
            ;;
        esac
    done
    exit 0
    ;;
*)
    echo "usage: $0 start|stop|check FILE" >&2
    exit 2
    ;;
esac
