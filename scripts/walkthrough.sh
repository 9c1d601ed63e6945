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
host_log() { if [ -s "$sandbox/host.log" ]; then sed "s/^/   | /" "$sandbox/host.log"; else echo "   (nothing logged)"; fi; }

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

runtime="$XDG_DATA_HOME/TALVEN"
install_core() {
  mkdir -p "$runtime/tmp"
  cp "$bin/VeyraCore" "$runtime/VeyraCore"
  printf '%s' "$1" >"$runtime/config.yaml"
}
show_proxies() {
  for kind in -getwebproxy -getsecurewebproxy -getsocksfirewallproxy; do
    printf '   %-30s %s\n' "$kind Wi-Fi:" "$("$bin/talven-networksetup" "$kind" Wi-Fi | tr '\n' ' ')"
  done
}

say "List the machine's network services with their stable identifiers"
cat >"$TALVEN_NETWORKSETUP_STATE" <<'JSON'
{"services": [
  {"name": "Wi-Fi", "serviceID": "0F3A9C52-8E1B-4D7A-9F20-6B1C2D3E4F50",
   "web": {"enabled": false, "server": "", "port": 0},
   "secureWeb": {"enabled": true, "server": "proxy.example", "port": 8080},
   "socks": {"enabled": false, "server": "", "port": 0}},
  {"name": "Ethernet", "serviceID": "7B2E4F10-3C5D-4A6B-8E9F-0A1B2C3D4E5F"}
]}
JSON
ask services

say "Launch the stand-in core in $runtime; it says hello on both streams"
install_core 'stdout: "core listening on 127.0.0.1:7890\n"
stderr: "a warning on standard error\n"
'
ask launch "$runtime"
printf '%s' "$LAST_REPLY" | python3 -c 'import json,sys; sys.stdout.write(json.load(sys.stdin)["pidRecordContents"])' >"$sandbox/record"
echo "   VeyraCore.pid holds: $(cat "$runtime/VeyraCore.pid")   (mode $(stat -c %a "$runtime/VeyraCore.pid"))"
sleep 0.2

say "Ask for its status twice: output is handed over once, then it is gone"
ask status "$runtime" --record-file "$sandbox/record"
ask status "$runtime" --record-file "$sandbox/record"

say "A second launch for the same directory is refused"
ask launch "$runtime"

say "Stop it with the record it was launched under"
ask stop-record "$runtime" --record-file "$sandbox/record"
echo "   VeyraCore.pid present afterwards: $([ -e "$runtime/VeyraCore.pid" ] && echo yes || echo no)"

say "Launch it again, then let the interface point Wi-Fi at our listener"
install_core ''
ask launch "$runtime"
core_pid="$(printf '%s' "$LAST_REPLY" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pid"])')"
cat >"$runtime/system_proxy.json" <<'JSON'
{"_ownedProxyHost": "127.0.0.1", "_ownedProxyPort": 7890,
 "_networkServiceIDs": {"Wi-Fi": "0F3A9C52-8E1B-4D7A-9F20-6B1C2D3E4F50"},
 "Wi-Fi": {"web": {"enabled": false, "server": "", "port": 0},
           "secureWeb": {"enabled": true, "server": "proxy.example", "port": 8080},
           "socks": {"enabled": false, "server": "", "port": 0}}}
JSON
chmod 600 "$runtime/system_proxy.json"
for kind in -setwebproxy -setsecurewebproxy -setsocksfirewallproxy; do
  "$bin/talven-networksetup" "$kind" Wi-Fi 127.0.0.1 7890
  "$bin/talven-networksetup" "${kind}state" Wi-Fi on
done
echo "   the system proxy now (ours):"
show_proxies
echo "   core pid $core_pid running: $(kill -0 "$core_pid" 2>/dev/null && echo yes || echo no)"

say "Quit the host with SIGTERM: the proxy is put back first, then the core is stopped"
kill -TERM "$host_pid"
wait "$host_pid"
echo "   talven-host exited with status $?"
host_pid=""
echo "   the system proxy now (as the user had it):"
show_proxies
echo "   core pid $core_pid running: $(kill -0 "$core_pid" 2>/dev/null && echo yes || echo no)"
echo "   left in $runtime: $(cd "$runtime" && ls -A | tr '\n' ' ')"
echo "   host log:"
host_log
