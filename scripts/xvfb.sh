#!/usr/bin/env bash
# xvfb.sh start|stop DISPLAY: the virtual display that window tests and screenshots use.
# start is idempotent: an X server already answering on DISPLAY is kept.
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
    setsid Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/tmp/pelvana-xvfb-${number}.log 2>&1 < /dev/null &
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
*)
    echo "usage: $0 start|stop DISPLAY" >&2
    exit 2
    ;;
esac
