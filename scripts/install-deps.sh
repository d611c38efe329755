#!/bin/bash
# Installs the Debian packages that building, running and testing calbench
# need; with "test", also what only the tests need (the SQLite shell, a
# PostgreSQL server they start for themselves, a headless browser for the
# report); with "package", what building and checking the .deb needs. Idempotent: installs only what is missing; needs root (or sudo).
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libfltk1.3-dev fluid libxml2-dev libx11-dev libpng-dev libsqlite3-dev libpq-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick x11-apps
)
[ "${1:-}" = test ] && packages+=(sqlite3 postgresql chromium)
[ "${1:-}" = package ] && packages+=(dpkg-dev file lintian man-db desktop-file-utils)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
