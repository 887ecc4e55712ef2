#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Quick when everything is already there: apt is only called for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev
  libboost-dev libboost-serialization-dev libboost-date-time-dev libboost-random-dev
  libsqlite3-dev sqlite3
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  portaudio19-dev libasound2-dev alsa-utils
  libtag1-dev
  libcurl4-openssl-dev
  libenet-dev
  libutfcpp-dev
  libudev-dev
  libcpp-httplib-dev
  nlohmann-json3-dev
  xvfb xauth xdotool
  fonts-liberation
  clang libclang-rt-14-dev
  umockdev libumockdev-dev
  exfatprogs exfat-fuse
  iproute2 nftables
  libchromaprint-tools
  libfftw3-dev
  pulseaudio pulseaudio-utils libasound2-plugins stress-ng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
