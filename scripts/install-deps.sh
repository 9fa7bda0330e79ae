#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Korvalo need.
# Idempotent: installs only what is missing. Uses sudo when not root.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config lld valgrind
  zlib1g-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  clang libclang-rt-14-dev clang-format
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n libgl-dev fonts-dejavu-core
  xvfb xauth imagemagick
  qt6-svg-dev qt6-charts-dev libqt6opengl6-dev libxlsxwriter-dev libcrypt-dev xdotool
  qt6-image-formats-plugins
  libzint-dev poppler-utils zbar-tools libxml2-utils
  adwaita-icon-theme shared-mime-info
  libcurl4-openssl-dev python3-pyftpdlib libssl-dev openssl
  postgresql libpq-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
