#!/usr/bin/env bash
# The walkthrough itself: scripts/walkthrough.sh BIN_DIRECTORY
set -uo pipefail
bin="$1"
sandbox="$(mktemp -d /tmp/talven-walkthrough-XXXXXX)"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill -KILL "$host_pid" 2>/dev/null
  # Stop any stand-in core the walkthrough left, then remove the sandbox.
  pkill -KILL -f "$sandbox/" 2>/dev/null
  rm -rf "$sandbox"
}
trap cleanup EXIT

export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_RUNTIME_DIR="$sandbox/runtime"
export TMPDIR="$sandbox/tmp" TALVEN_NETWORKSETUP_STATE="$sandbox/networksetup.json"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$TMPDIR"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

step=0
say() { step=$((step + 1)); printf '\n%d. %s\n' "$step" "$*"; }
# Prints the request and the reply of one talvenctl run.
ask() {
  printf '   -> talvenctl %s\n' "$*"
  local reply status
  reply="$("$bin/talvenctl" "$@" 2>&1)"
  status=$?
  printf '   <- %s   (exit %d)\n' "$reply" "$status"
  LAST_REPLY="$reply"
  return 0
}
host_log() { sed 's/^/   | /' "$sandbox/host.log"; }

say "Start talven-host in the sandbox (HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of its own)"
"$bin/talven-host" >"$sandbox/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 500); do
  [ -S "$XDG_RUNTIME_DIR/.talven-core-process.sock" ] && break
  sleep 0.01
done
echo "   host pid $host_pid; channel socket: $(stat -c '%A %n' "$XDG_RUNTIME_DIR/.talven-core-process.sock")"

say "A second start by the same user hands over to the primary and ends"
"$bin/talven-host" >"$sandbox/second.log" 2>&1
echo "   second talven-host exited with status $?; the primary is still running: $(kill -0 "$host_pid" 2>/dev/null && echo yes || echo no)"

say "Open a proxy lifecycle transaction and close it (twice)"
ask call beginProxyLifecycleTransaction
token="$(printf '%s' "$LAST_REPLY" | tr -d '"')"
ask call endProxyLifecycleTransaction "{\"token\": \"$token\"}"
ask call endProxyLifecycleTransaction "{\"token\": \"$token\"}"

say "Argument checks answer with the channel's error table"
ask call endProxyLifecycleTransaction
ask call launchOwnedCore '{"directory": "relative/path"}'
ask call someOtherMethod '{"directory": "/tmp"}'

if [ -f "$(dirname "$0")/walkthrough-core.sh" ]; then
  # shellcheck source=/dev/null
  . "$(dirname "$0")/walkthrough-core.sh"
fi

say "Quit the host with SIGTERM"
kill -TERM "$host_pid"
wait "$host_pid"
echo "   talven-host exited with status $?"
host_pid=""
echo "   host log:"
host_log
