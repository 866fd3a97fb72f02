#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing, then the npm
# packages of the browser tests (tools/browser) when they are missing or out of date.
# Runs apt-get through sudo when not root.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  libunicorn-dev libelf-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openocd gdb-multiarch sigrok-cli picocom parallel
  nlohmann-json3-dev libtomlplusplus-dev
  chromium
)
# The browser tests run node and npm: Debian's, unless a node with its npm is there already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# puppeteer-core and speedscope, as tools/browser/package-lock.json pins them; npm ci
# leaves node_modules/.package-lock.json behind, newer than the lock it installed.
browser="$(cd "$(dirname "$0")" && pwd)/browser"
if [ ! -f "$browser/node_modules/.package-lock.json" ] ||
   [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  echo "setup: installing the browser tests' npm packages (tools/browser)"
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
