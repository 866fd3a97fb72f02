#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those that are missing:
#   tools/setup.sh [GROUP...]      (no group: every group)
# Each make target asks for its own groups (make run: run; make test: run and test).
# Runs apt-get through sudo when not root; with neither, prints the one command to run as
# root and exits 2. docs/setup.md says what each group costs. The test group also
# installs the browser tests' npm packages (tools/browser).
set -euo pipefail

declare -A groups
# Build the images and linksim, and run the link.
groups[run]="cmake make g++ pkg-config gcc-arm-none-eabi binutils-arm-none-eabi
  libunicorn-dev libelf-dev libdw-dev libfmt-dev libcli11-dev nlohmann-json3-dev libtomlplusplus-dev"
# The tests and make bench: the test libraries, the docs checker, and every user tool
# the tests drive for real (the browser tests: Chromium, and node with tools/browser's
# npm packages, below; the Slurm test: slurm-wlm and munge, a cluster of one machine).
groups[test]="libgtest-dev libgmock-dev libbenchmark-dev python3
  gdb-multiarch openocd sigrok-cli picocom parallel go-md2man man-db jq time chromium lcov
  slurm-wlm munge"
# make debug (the bench's GDB stub or OpenOCD's) and make flash.
groups[debug]="gdb-multiarch openocd"
groups[flash]="openocd"
# Decoding the VCD of linksim --vcd.
groups[waveforms]="sigrok-cli"
# make fuzz: the campaign's shards under GNU parallel.
groups[fuzz]="parallel"
# make coverage: a campaign under GNU parallel, and lcov's genhtml for the report.
groups[coverage]="parallel lcov"
# cmake --install: the man page, made from docs/linksim.md.
groups[install]="go-md2man"

wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=("${!groups[@]}")
packages=()
for g in "${wanted[@]}"; do
  [ -n "${groups[$g]+set}" ] || { echo "setup: no group '$g' (groups: ${!groups[*]})" >&2; exit 2; }
  read -r -a more <<<"$(echo ${groups[$g]})"
  packages+=("${more[@]}")
done
browser_tests=0
[[ " ${wanted[*]} " == *" test "* ]] && browser_tests=1
# The browser tests run node and npm: Debian's, unless a node with its npm is there already.
if [ $browser_tests -eq 1 ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  packages+=(nodejs npm)
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  install=(apt-get install -y --no-install-recommends "${missing[@]}")
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "setup: missing ${missing[*]}; as root, run:" >&2
    echo "  apt-get update && ${install[*]}" >&2
    exit 2
  fi
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}" -qq
fi

# puppeteer-core and speedscope, as tools/browser/package-lock.json pins them; npm ci
# leaves node_modules/.package-lock.json behind, newer than the lock it installed.
if [ $browser_tests -eq 1 ]; then
  browser="$(cd "$(dirname "$0")" && pwd)/browser"
  if [ ! -f "$browser/node_modules/.package-lock.json" ] ||
     [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
    echo "setup: installing the browser tests' npm packages (tools/browser)"
    (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
