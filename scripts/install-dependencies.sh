#!/usr/bin/env bash
# Installs every package the restore utility, the platform library and their tests need,
# from Debian 12's archive. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3
  # the framework (JUCE 7 modules) and what its Linux build links against
  juce-modules-source libpng-dev libjpeg62-turbo-dev libfreetype-dev libfontconfig1-dev libcurl4-openssl-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev
  # platform libraries
  libusb-1.0-0-dev libprotobuf-dev protobuf-compiler
  libpoco-dev libsqlite3-dev sqlite3 libboost-dev libboost-thread-dev
  libflatbuffers-dev flatbuffers-compiler libexpat1-dev zlib1g-dev
  # fonts the interface embeds
  fonts-roboto-unhinted fonts-noto-cjk
  # a display for window tests and screenshots, and the tools tests compare against
  xvfb xauth x11-apps x11-utils xdotool imagemagick bc zip unzip dosfstools util-linux curl
)

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Another program may hold the package lock (the unattended upgrades after boot, a package
# manager window, another copy of this script): wait for it, up to this many seconds per step,
# rather than fail at once. Set PELVANA_APT_LOCK_TIMEOUT to change it.
lock_timeout=${PELVANA_APT_LOCK_TIMEOUT:-600}

# Seconds since boot: a clock that setting the time does not move.
uptime_seconds() { cut -d. -f1 /proc/uptime; }

lock_held() {
  echo "install-dependencies.sh: the package lock is still held after ${lock_timeout} s: $1" >&2
  echo "Let that program finish (or close it) and run this again." >&2
  exit 1
}

# Runs apt-get with these arguments until it ends for another reason than a lock, for at most
# lock_timeout seconds of waiting. apt-get waits for the dpkg locks itself (DPkg::Lock::Timeout,
# the time left), saying so on standard output ("Waiting for cache lock: ... held by process
# N"); the lists lock (update) and the downloads' lock (install, held by the daily download of
# upgrades) it does not wait for: it fails at once, and is run again a second later. The first
# note of a wait goes to standard error after a line that says what this script waits for; the
# rest of apt-get's standard output stays on standard output, its errors go to standard error
# once it ends. Its messages are untranslated (LC_ALL=C): the locks are recognised by them.
run_apt_get() {
  local deadline=$(( $(uptime_seconds) + lock_timeout )) errors status holder left said=
  errors=$(mktemp)
  while :; do
    left=$(( deadline - $(uptime_seconds) ))
    [ "$left" -gt 0 ] || left=0
    set +e
    LC_ALL=C LANGUAGE= apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>"$errors" </dev/null |
      {
        while IFS= read -r line; do
          case $line in
          "Waiting for cache lock"*)
            if [ -z "$said" ]; then
              echo "install-dependencies.sh: waiting up to ${lock_timeout} s for the package lock" >&2
              echo "$line" >&2
            fi
            said=1
            ;;
          *) printf '%s\n' "$line" ;;
          esac
        done
        [ -z "$said" ]
      }
    status=("${PIPESTATUS[@]}")
    set -e
    # Whether the note was given (by this pipeline's reader, a subshell) decides whether to
    # give it again below.
    [ "${status[1]}" -eq 0 ] || said=1
    [ "${status[0]}" -ne 0 ] || break
    holder=$(grep -m1 -E 'Could not get lock|Unable to (acquire|lock)' "$errors" | sed 's/^E: //' || true)
    if [ -z "$holder" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "${status[0]}"
    fi
    if [ "$(uptime_seconds)" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      lock_held "$holder"
    fi
    if [ -z "$said" ]; then
      echo "install-dependencies.sh: waiting up to ${lock_timeout} s for the package lock: $holder" >&2
      said=1
    fi
    sleep 1
  done
  cat "$errors" >&2
  rm -f "$errors"
}

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "install-dependencies.sh: installing ${missing[*]}" >&2
  run_apt_get update -qq
  run_apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

# The udev rule that lets the desktop user open the instrument in its USB boot mode.
if [ -d /etc/udev/rules.d ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  install -m 0644 "$here/Products/Common/Applications/SystemUtilities/Pelvana/60-pelvana-usbboot.rules" \
    /etc/udev/rules.d/60-pelvana-usbboot.rules
  if command -v udevadm >/dev/null 2>&1; then
    udevadm control --reload-rules 2>/dev/null || true
    udevadm trigger --subsystem-match=usb --attr-match=idVendor=0a5c 2>/dev/null || true
  fi
fi
