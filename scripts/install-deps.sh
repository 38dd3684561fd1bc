#!/usr/bin/env bash
# Installs the Debian packages Morva Clone needs to build and test, and only those
# that are missing. Safe to run again: an up-to-date machine does nothing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  libzstd-dev liblz4-dev zlib1g-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the tests use as oracles and fixtures
  zstd lz4 gzip fdisk gdisk e2fsprogs dosfstools mtools ntfs-3g util-linux
  binutils file
  libext2fs-dev
  libimgui-dev libglfw3-dev libstb-dev libfreetype-dev libpng-dev fonts-dejavu-core xvfb xdotool libgl1-mesa-dri
  zenity imagemagick
  clang-16 libclang-rt-16-dev
  pigz
  btrfs-progs
  acl
  openssh-server
  libicu-dev
  ntfs-3g-dev attr
  libssh-dev sudo openssh-client
  libx11-dev xclip
  # the elevated restart (pkexec asks polkit over the system bus) and what its
  # end-to-end test starts: a private bus, polkitd, an X display with a cookie
  pkexec polkitd dbus dbus-bin xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "package installation failed" >&2
  exit 1
fi
rm -f "$log"
