#!/usr/bin/env bash
# own-instance-lock.sh COMMAND...: runs COMMAND with a /var/tmp of its own, an empty folder made
# for this run. The framework keeps a program's one-instance lock in /var/tmp, for the whole
# machine: the programs a test starts then meet only each other's lock, never that of a copy a
# user or another test tree runs meanwhile. The rest of the file system is shared as it is.
# Runs in a mount namespace of its own (as root), or in a user namespace with one (otherwise).
# Where neither may be made (a container that refuses them), COMMAND runs with the shared
# /var/tmp, one at a time among this user's runs, and says so on standard error.
set -euo pipefail
if [ -z "${PELVANA_OWN_VAR_TMP:-}" ]; then
    own=$(mktemp -d)
    trap 'rm -rf "$own"' EXIT
    if [ "$(id -u)" -eq 0 ]; then
        namespace=(unshare --mount --propagation private)
    else
        namespace=(unshare --user --map-root-user --mount --propagation private)
    fi
    status=0
    # The namespace and the bind are tried on their own first, so that a refusal of them is
    # told apart from a failure of COMMAND.
    if "${namespace[@]}" mount --bind "$own" /var/tmp 2> "$own/refusal"; then
        rm -f "$own/refusal"
        PELVANA_OWN_VAR_TMP=$own "${namespace[@]}" "$0" "$@" || status=$?
    else
        echo "note: no /var/tmp of the test's own ($(tr '\n' ' ' < "$own/refusal")); running with" \
             "the shared one, one run at a time" >&2
        flock "${TMPDIR:-/tmp}/pelvana-own-instance-lock-$(id -u).lock" "$@" || status=$?
    fi
    exit "$status"
fi
mount --bind "$PELVANA_OWN_VAR_TMP" /var/tmp || {
    echo "FAIL: no /var/tmp of the test's own (mount --bind refused)" >&2
    exit 1
}
exec "$@"
