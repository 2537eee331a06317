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

# apt-get update takes the lists lock and, unlike apt-get install, does not wait for it: while
# it fails for that reason only, say so and try again until the time-out.
update_package_lists() {
  local deadline=$(( $(uptime_seconds) + lock_timeout )) said= errors
  errors=$(mktemp)
  while ! apt-get update -qq 2>"$errors"; do
    if ! grep -q 'Could not get lock' "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    local holder
    holder=$(grep -m1 'Could not get lock' "$errors" | sed 's/^E: //')
    [ "$(uptime_seconds)" -lt "$deadline" ] || { rm -f "$errors"; lock_held "$holder"; }
    if [ -z "$said" ]; then
      echo "install-dependencies.sh: waiting up to ${lock_timeout} s for the package lists lock: $holder" >&2
      said=1
    fi
    sleep 1
  done
  cat "$errors" >&2
  rm -f "$errors"
}

# apt-get install waits for the package lock itself (DPkg::Lock::Timeout). Its notes that it
# waits ("Waiting for cache lock: ... held by process N") go to standard error, the first one
# after a line that says what this script waits for; its other output goes to standard output.
install_packages() {
  local errors status holder
  errors=$(mktemp)
  set +e
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout="$lock_timeout" "$@" \
      2>"$errors" </dev/null |
    {
      said=
      while IFS= read -r line; do
        case $line in
        "Waiting for cache lock"*)
          if [ -z "$said" ]; then
            echo "install-dependencies.sh: waiting up to ${lock_timeout} s for the package lock" >&2
            echo "$line" >&2
            said=1
          fi
          ;;
        *) printf '%s\n' "$line" ;;
        esac
      done
    }
  status=${PIPESTATUS[0]}
  set -e
  cat "$errors" >&2
  holder=$(grep -m1 -E 'Could not get lock|Unable to (acquire|lock)' "$errors" | sed 's/^E: //' || true)
  rm -f "$errors"
  if [ "$status" -ne 0 ]; then
    [ -z "$holder" ] || lock_held "$holder"
    return "$status"
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "install-dependencies.sh: installing ${missing[*]}" >&2
  update_package_lists
  install_packages "${missing[@]}"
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
