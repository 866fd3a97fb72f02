#!/usr/bin/env bash
# make debug: gdb-multiarch on a firmware image, against the bench's GDB stub or against
# OpenOCD and a real board, with one command file (tools/gdb/board.gdb) for both.
#
#   tools/gdb/debug.sh bench|board transmitter|receiver [gdb arguments...]
#
# Starts the server in the background (its output goes to a log file, so it does not
# mix with the debugger's), waits until it listens, runs GDB in the foreground and stops
# the server when GDB ends. Ctrl-C in GDB stops the board, not the server: background
# jobs of a script ignore it.
#
# Environment: BUILD (build), GDB_PORT (3333), ADAPTER (OpenOCD interface config, board
# only), OPENOCD (openocd), GDB (gdb-multiarch), DEBUG_SECONDS (bench: simulated seconds
# the run may last, 3600), DEBUG_LOG (the server's log, BUILD/debug-TARGET.log).
#
# OpenOCD serves GDB only (GDB's monitor reaches its commands): no telnet or Tcl port
# that would clash with another OpenOCD on this machine.
set -euo pipefail

fail() {
  echo "debug: $*" >&2
  exit 2
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ $# -ge 2 ] || fail "usage: debug.sh bench|board transmitter|receiver [gdb arguments...]"
target=$1
role=$2
shift 2

build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
port=${GDB_PORT:-3333}
[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "GDB_PORT must be a TCP port, not '$port'"

case $role in
  transmitter) node=tx ;;
  receiver) node=rx ;;
  *) fail "ROLE must be transmitter or receiver, not '$role'" ;;
esac
image=$build/firmware/$role.elf
[ -f "$image" ] || fail "no image $image (make build first)"

case $target in
  bench)
    on_board=0
    server=("$build/bin/linksim" run --tx "$build/firmware/transmitter.elf" --rx "$build/firmware/receiver.elf"
            --seconds "${DEBUG_SECONDS:-3600}" --gdb "$node:$port")
    ;;
  board)
    on_board=1
    server=("${OPENOCD:-openocd}" -f "${ADAPTER:?ADAPTER must name an OpenOCD interface config}"
            -c "set BOARD_GDB_PORT $port" -c "telnet_port disabled" -c "tcl_port disabled"
            -f "$root/tools/openocd/board.cfg")
    ;;
  *) fail "TARGET must be bench or board, not '$target'" ;;
esac
gdb=${GDB:-gdb-multiarch}
command -v "$gdb" >/dev/null || fail "$gdb not found (tools/setup.sh installs gdb-multiarch)"
command -v "${server[0]}" >/dev/null || fail "${server[0]} not found"

log=${DEBUG_LOG:-$build/debug-$target.log}
mkdir -p "$(dirname "$log")"
"${server[@]}" >"$log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

# Listening is read from the kernel's socket tables rather than by connecting: the
# bench's stub takes the first connection as the debugger.
listening() {
  local hex
  hex=$(printf '%04X' "$port")
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
for _ in $(seq 300); do
  listening && break
  kill -0 "$server_pid" 2>/dev/null || fail "${server[0]} ended before listening on port $port; see $log: $(tail -n 1 "$log")"
  sleep 0.1
done
listening || fail "${server[0]} is not listening on port $port after 30 s; see $log"
echo "debug: ${server[0]##*/} on port $port (log: $log)"

"$gdb" -q -nx -ex "set \$debug_port = $port" -ex "set \$on_board = $on_board" -x "$root/tools/gdb/board.gdb" "$@" "$image"
