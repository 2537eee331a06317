#!/usr/bin/env bash
# xvfb.sh start|stop|check DISPLAY: the virtual display that window tests and screenshots use.
# start is idempotent: an X server already answering on DISPLAY is kept.
# The server runs with -noreset. By default an X server resets when its last client leaves,
# and a program that connects in that moment is refused: one window test ends, the next one's
# first connection fails, and the atoms it made for the framework are gone before the
# framework looks them up. check shows that the server keeps what one client left for the next.
set -u
action=${1:?start or stop}
display=${2:-:87}
number=${display#:}
pidfile="/tmp/pelvana-xvfb-${number}.pid"

case "$action" in
start)
    if [ -e "/tmp/.X11-unix/X${number}" ] && xdpyinfo -display "$display" >/dev/null 2>&1; then
        exit 0
    fi
    rm -f "/tmp/.X${number}-lock" "/tmp/.X11-unix/X${number}"
    setsid Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >/tmp/pelvana-xvfb-${number}.log 2>&1 < /dev/null &
    echo $! > "$pidfile"
    for _ in $(seq 1 100); do
        xdpyinfo -display "$display" >/dev/null 2>&1 && exit 0
        sleep 0.1
    done
    echo "Xvfb did not start on $display" >&2
    cat /tmp/pelvana-xvfb-${number}.log >&2
    exit 1
    ;;
stop)
    if [ -f "$pidfile" ]; then
        kill "$(cat "$pidfile")" 2>/dev/null
        rm -f "$pidfile"
    fi
    exit 0
    ;;
check)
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
    echo "usage: $0 start|stop|check DISPLAY" >&2
    exit 2
    ;;
esac
