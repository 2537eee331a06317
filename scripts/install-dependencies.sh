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

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
