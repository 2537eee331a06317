#!/usr/bin/env python3
"""Runs scripts/install-dependencies.sh against a stand-in apt-get (and stand-ins for id,
dpkg-query, install and udevadm, so that nothing on the machine changes) that fails for a held
lock a given number of times: the script waits while a lock is held, ends with exit status 1 and
a clear message when it still is after PELVANA_APT_LOCK_TIMEOUT, and passes any other failure
on with apt-get's own status. The stand-in answers in German unless it runs untranslated
(LC_ALL=C), as apt-get does on a German desktop."""
import os
import stat
import subprocess
import sys
import tempfile

APT_GET = r'''#!/usr/bin/env bash
# The stand-in apt-get: FAKE_<STEP> is "kind count": the first count runs of that step (update or
# install) fail with that kind of failure; every call is appended to FAKE_LOG.
step=
for a in "$@"; do case $a in update|install) step=$a; break ;; esac; done
echo "$step" >> "$FAKE_LOG"
var=FAKE_${step^^}
read -r kind count <<< "${!var:-ok 0}"
runs=$(grep -c "^$step$" "$FAKE_LOG")
german=; [ "${LC_ALL:-}" = C ] || [ "${LANGUAGE:-}" != de ] || german=1
lock() {
  if [ -n "$german" ]; then echo "E: Sperre $1 konnte nicht erlangt werden. Sie wird von Prozess 42 (apt) gehalten." >&2
  else echo "E: Could not get lock $1. It is held by process 42 (apt)" >&2; fi
}
if [ "$runs" -le "$count" ]; then
  case $kind in
  lists) lock /var/lib/apt/lists/lock; echo "E: Unable to lock directory /var/lib/apt/lists/" >&2; exit 100 ;;
  archives) echo "Reading package lists..."; lock /var/cache/apt/archives/lock; exit 100 ;;
  frontend)
    echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 42 (apt)..."
    echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 42 (apt)..."
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
    exit 100 ;;
  missing) echo "E: Unable to locate package foo" >&2; exit 100 ;;
  network) echo "E: Failed to fetch http://deb.example/InRelease" >&2; exit 100 ;;
  esac
fi
if [ "$step" = install ] && [ "$kind" = frontend ]; then
  echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 42 (apt)..."
fi
echo "Setting up foo"
exit 0
'''

# name, update's failures, install's failures, time-out, expected status, texts expected on
# standard error, texts that must not be there, runs of apt-get (update, install)
CASES = [
    ("nothing held", "ok 0", "ok 0", 30, 0, [], ["waiting", "still held"], (1, 1)),
    ("the lists lock, for a while", "lists 2", "ok 0", 30, 0,
     ["waiting up to 30 s for the package", "Could not get lock /var/lib/apt/lists/lock"], ["still held"], (3, 1)),
    ("the lists lock, on a German desktop", "lists 2", "ok 0", 30, 0,
     ["waiting up to 30 s for the package lock"], ["still held", "Sperre"], (3, 1)),
    ("the downloads' lock, for a while", "ok 0", "archives 2", 30, 0,
     ["waiting up to 30 s for the package", "Could not get lock /var/cache/apt/archives/lock"], ["still held"], (1, 3)),
    ("the dpkg lock, waited for by apt-get", "ok 0", "frontend 0", 30, 0,
     ["waiting up to 30 s for the package lock\nWaiting for cache lock"], ["still held"], (1, 1)),
    ("the lists lock, for too long", "lists 1000", "ok 0", 2, 1,
     ["the package lock is still held after 2 s: Could not get lock /var/lib/apt/lists/lock"], [], None),
    ("the downloads' lock, for too long", "ok 0", "archives 1000", 2, 1,
     ["the package lock is still held after 2 s: Could not get lock /var/cache/apt/archives/lock"], [], None),
    ("the dpkg lock, for too long", "ok 0", "frontend 1000", 2, 1,
     ["the package lock is still held after 2 s: Unable to acquire the dpkg frontend lock"], [], None),
    ("an unknown package", "ok 0", "missing 1", 30, 100, ["Unable to locate package foo"], ["waiting", "still held"], (1, 1)),
    ("no network", "network 1", "ok 0", 30, 100, ["Failed to fetch"], ["waiting", "still held"], (1, 0)),
]


def main(script):
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        bin_dir = os.path.join(folder, "bin")
        os.mkdir(bin_dir)
        stand_ins = {
            "apt-get": APT_GET,
            "id": "#!/bin/sh\necho 0\n",          # as root: no sudo
            "dpkg-query": "#!/bin/sh\nexit 1\n",  # every package missing
            "install": "#!/bin/sh\nexit 0\n",
            "udevadm": "#!/bin/sh\nexit 0\n",
        }
        for name, text in stand_ins.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        for name, update, install, timeout, status, present, absent, runs in CASES:
            log = os.path.join(folder, "log")
            open(log, "w").close()
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FAKE_LOG=log,
                       FAKE_UPDATE=update, FAKE_INSTALL=install, PELVANA_APT_LOCK_TIMEOUT=str(timeout),
                       LANGUAGE="de" if "German" in name else "", LC_ALL="")
            run = subprocess.run(["bash", script], env=env, capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL)
            calls = open(log).read().split("\n")
            problems = []
            if run.returncode != status:
                problems.append(f"exit status {run.returncode}, expected {status}")
            problems += [f"standard error lacks {text!r}" for text in present if text not in run.stderr]
            problems += [f"standard error holds {text!r}" for text in absent if text in run.stderr]
            if "Waiting for cache lock" in run.stdout:
                problems.append("apt-get's note that it waits is on standard output")
            if runs is not None:
                counted = (calls.count("update"), calls.count("install"))
                if counted != runs:
                    problems.append(f"apt-get ran {counted} times (update, install), expected {runs}")
            if problems:
                failures.append(f"{name}: " + "; ".join(problems) + f"\n--- stderr:\n{run.stderr}--- stdout:\n{run.stdout}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
