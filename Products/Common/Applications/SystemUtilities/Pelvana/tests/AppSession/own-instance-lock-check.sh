#!/usr/bin/env bash
# own-instance-lock-check.sh: own-instance-lock.sh gives its command an empty /var/tmp whose
# files never reach the machine's, removes that folder afterwards, passes the command's status
# on, and runs without standard input; where the namespace is refused (an unshare that fails, as
# in a container) the command still runs, one run at a time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wrap=$here/own-instance-lock.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

marker=pelvana-own-instance-lock-check-$$
# shellcheck disable=SC2016
inside=$(TMPDIR=$work "$wrap" sh -c 'ls -A /var/tmp; touch "/var/tmp/$1"; echo made' _ "$marker" <&-) \
    || fail "the command did not run (no standard input)"
[ "$inside" = made ] || fail "the run's /var/tmp was not empty: $inside"
[ ! -e "/var/tmp/$marker" ] || { rm -f "/var/tmp/$marker"; fail "a file of the run reached the machine's /var/tmp"; }
[ -z "$(ls -A "$work")" ] || fail "the run's folder was left behind: $(ls -A "$work")"
status=0
"$wrap" sh -c 'exit 7' < /dev/null || status=$?
[ "$status" = 7 ] || fail "the command's status 7 came back as $status"

# A namespace refused: the command runs with the shared /var/tmp, and two runs never overlap.
mkdir "$work/bin"
printf '#!/bin/sh\necho "unshare failed: Operation not permitted" >&2\nexit 1\n' > "$work/bin/unshare"
chmod +x "$work/bin/unshare"
# shellcheck disable=SC2016
overlapping='mkdir "$1/running" 2>/dev/null || { echo overlap; exit 3; }; sleep 0.5; rmdir "$1/running"'
for run in 1 2; do
    PATH="$work/bin:$PATH" TMPDIR=$work "$wrap" sh -c "$overlapping" _ "$work" 2> "$work/err$run" &
    eval "pid$run=$!"
done
wait "$pid1" || fail "a refused namespace made the run fail or overlap: $(cat "$work/err1")"
wait "$pid2" || fail "a refused namespace made the run fail or overlap: $(cat "$work/err2")"
grep -q "shared one" "$work/err1" || fail "a refused namespace was not told: $(cat "$work/err1")"
echo "PASS"
