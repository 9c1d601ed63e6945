#!/usr/bin/env bash
# The walkthrough itself:
#   scripts/walkthrough.sh BIN_DIR [--gnome]
# BIN_DIR holds talven-host and talvenctl. The stand-in core (VeyraCore) and
# the stand-in network settings tool (talven-networksetup) are taken from the
# directory named by TALVEN_WALKTHROUGH_TOOLS (default: BIN_DIR). With --gnome
# the system proxy is GNOME's, in GSettings' keyfile backend inside the
# sandbox, and the host is talven-host-gnome (built over the GNOME tool) from
# that directory. Any step that does not give what it should ends the
# walkthrough with an error.
set -euo pipefail

usage() { echo "usage: $0 BIN_DIR [--gnome]" >&2; exit 2; }
[ $# -ge 1 ] || usage
bin="$(cd "$1" && pwd)"
shift
gnome=no
for option in "$@"; do
  case "$option" in
    --gnome) gnome=yes ;;
    *) usage ;;
  esac
done
tools="$(cd "${TALVEN_WALKTHROUGH_TOOLS:-$bin}" && pwd)"
host_program="$bin/talven-host"
[ "$gnome" = yes ] && host_program="$tools/talven-host-gnome"
for program in "$host_program" "$bin/talvenctl" "$tools/VeyraCore"; do
  [ -x "$program" ] || { echo "walkthrough: $program is missing" >&2; exit 1; }
done
if [ "$gnome" = yes ]; then
  command -v gsettings >/dev/null || { echo "walkthrough: gsettings is missing (scripts/install-deps)" >&2; exit 1; }
else
  [ -x "$tools/talven-networksetup" ] || { echo "walkthrough: $tools/talven-networksetup is missing" >&2; exit 1; }
fi

sandbox="$(mktemp -d "${TMPDIR:-/tmp}/talven-walkthrough-XXXXXX")"
runtime="$sandbox/data/TALVEN"
host_pid=""
core_pids=()
# Ends what the walkthrough started, each by its id: the host is our own
# child; a core is signalled only while its process still runs the copy of
# VeyraCore in the sandbox.
cleanup() {
  local status=$? pid executable
  if [ -n "$host_pid" ]; then
    kill -KILL "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  for pid in "${core_pids[@]}"; do
    executable="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
    if [ "${executable% (deleted)}" = "$runtime/VeyraCore" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$sandbox"
  if [ "$status" -ne 0 ]; then echo "walkthrough FAILED (status $status)" >&2; fi
}
trap cleanup EXIT

fail() { printf '\nwalkthrough: %s\n' "$*" >&2; host_log >&2; exit 1; }

export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_RUNTIME_DIR="$sandbox/runtime" XDG_STATE_HOME="$sandbox/state"
export TMPDIR="$sandbox/tmp" TALVEN_NETWORKSETUP_STATE="$sandbox/networksetup.json"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$TMPDIR"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
if [ "$gnome" = yes ]; then
  export GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$sandbox/config"
  # A container may have no machine identifier; the service identifier needs one.
  if ! grep -qsxE '[0-9a-f]{32}' /etc/machine-id /var/lib/dbus/machine-id; then
    echo "0123456789abcdef0123456789abcdef" >"$sandbox/machine-id"
    export TALVEN_GNOME_NETWORKSETUP_MACHINE_ID_FILES="$sandbox/machine-id"
    echo "(no machine identifier on this machine: the walkthrough uses a made-up one)"
  fi
fi

step=0
say() { step=$((step + 1)); printf '\n%d. %s\n' "$step" "$*"; }
# Prints the request and the reply of one talvenctl run, which must exit with
# the status given first.
ask() {
  local expected="$1" reply status
  shift
  printf '   -> talvenctl %s\n' "$*"
  if reply="$("$bin/talvenctl" "$@" 2>&1)"; then status=0; else status=$?; fi
  printf '   <- %s   (exit %d)\n' "$reply" "$status"
  LAST_REPLY="$reply"
  [ "$status" -eq "$expected" ] || fail "talvenctl $* exited with $status, not $expected"
}
expect() {
  local what="$1" actual="$2" wanted="$3"
  [ "$actual" = "$wanted" ] || fail "$what: got \"$actual\", expected \"$wanted\""
}
json_field() { python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; sys.stdout.write(v if isinstance(v,str) else json.dumps(v))' "$1"; }
host_log() { if [ -s "$sandbox/host.log" ]; then sed "s/^/   | /" "$sandbox/host.log"; else echo "   (nothing logged)"; fi; }
is_running() { if kill -0 "$1" 2>/dev/null && ! grep -qs '^[0-9]* (.*) Z' "/proc/$1/stat"; then echo yes; else echo no; fi; }

# The system proxy, as the tool in use shows it, and how the interface points
# it at our listener.
if [ "$gnome" = yes ]; then
  service="GNOME System Proxy"
  proxy_of() { gsettings get "org.gnome.system.proxy.$1" "$2"; }
  show_proxies() {
    printf '   %-36s %s\n' "org.gnome.system.proxy mode:" "$(gsettings get org.gnome.system.proxy mode)"
    for child in http https socks; do
      printf '   %-36s %s:%s\n' "org.gnome.system.proxy.$child:" "$(proxy_of "$child" host)" "$(proxy_of "$child" port)"
    done
  }
  users_own_proxy() {
    gsettings set org.gnome.system.proxy mode manual
    gsettings set org.gnome.system.proxy.https host proxy.example
    gsettings set org.gnome.system.proxy.https port 8080
  }
  point_at_our_listener() {
    for child in http https socks; do
      gsettings set "org.gnome.system.proxy.$child" host 127.0.0.1
      gsettings set "org.gnome.system.proxy.$child" port 7890
    done
    gsettings set org.gnome.system.proxy mode manual
  }
  expect_as_the_user_had_it() {
    expect "mode" "$(gsettings get org.gnome.system.proxy mode)" "'manual'"
    expect "web proxy host" "$(proxy_of http host)" "''"
    expect "secure web proxy" "$(proxy_of https host):$(proxy_of https port)" "'proxy.example':8080"
    expect "SOCKS proxy host" "$(proxy_of socks host)" "''"
  }
else
  service="Wi-Fi"
  show_proxies() {
    for kind in -getwebproxy -getsecurewebproxy -getsocksfirewallproxy; do
      printf '   %-30s %s\n' "$kind Wi-Fi:" "$("$tools/talven-networksetup" "$kind" Wi-Fi | tr '\n' ' ')"
    done
  }
  users_own_proxy() {
    cat >"$TALVEN_NETWORKSETUP_STATE" <<'JSON'
{"services": [
  {"name": "Wi-Fi", "serviceID": "0F3A9C52-8E1B-4D7A-9F20-6B1C2D3E4F50",
   "web": {"enabled": false, "server": "", "port": 0},
   "secureWeb": {"enabled": true, "server": "proxy.example", "port": 8080},
   "socks": {"enabled": false, "server": "", "port": 0}},
  {"name": "Ethernet", "serviceID": "7B2E4F10-3C5D-4A6B-8E9F-0A1B2C3D4E5F"}
]}
JSON
  }
  point_at_our_listener() {
    for kind in -setwebproxy -setsecurewebproxy -setsocksfirewallproxy; do
      "$tools/talven-networksetup" "$kind" Wi-Fi 127.0.0.1 7890
      "$tools/talven-networksetup" "${kind}state" Wi-Fi on
    done
  }
  expect_as_the_user_had_it() {
    expect "web proxy" "$("$tools/talven-networksetup" -getwebproxy Wi-Fi | head -1)" "Enabled: No"
    expect "secure web proxy" "$("$tools/talven-networksetup" -getsecurewebproxy Wi-Fi | head -3 | tr '\n' ' ')" \
      "Enabled: Yes Server: proxy.example Port: 8080 "
    expect "SOCKS proxy" "$("$tools/talven-networksetup" -getsocksfirewallproxy Wi-Fi | head -1)" "Enabled: No"
  }
fi

say "Start $(basename "$host_program") in the sandbox (HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of its own)"
"$host_program" >"$sandbox/host.log" 2>&1 &
host_pid=$!
socket="$XDG_RUNTIME_DIR/.talven-core-process.sock"
for _ in $(seq 1 1000); do
  [ -S "$socket" ] && break
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended before its channel socket appeared"
  sleep 0.01
done
[ -S "$socket" ] || fail "the host's channel socket $socket did not appear within 10 seconds"
echo "   host pid $host_pid; channel socket: $(stat -c '%A %n' "$socket")"

say "A second start by the same user hands over to the primary and ends"
if "$host_program" >"$sandbox/second.log" 2>&1; then second=0; else second=$?; fi
echo "   second start exited with status $second; the primary is still running: $(is_running "$host_pid")"
expect "second start's status" "$second" 0
expect "primary still running" "$(is_running "$host_pid")" yes

say "Open a proxy lifecycle transaction and close it (twice)"
ask 0 call beginProxyLifecycleTransaction
token="$(printf '%s' "$LAST_REPLY" | tr -d '"')"
ask 0 call endProxyLifecycleTransaction "{\"token\": \"$token\"}"
expect "first end" "$LAST_REPLY" true
ask 0 call endProxyLifecycleTransaction "{\"token\": \"$token\"}"
expect "second end" "$LAST_REPLY" false

say "Argument checks answer with the channel's error table"
ask 1 call endProxyLifecycleTransaction
ask 1 call launchOwnedCore '{"directory": "relative/path"}'
ask 3 call someOtherMethod '{"directory": "/tmp"}'

install_core() {
  mkdir -p "$runtime/tmp"
  cp "$tools/VeyraCore" "$runtime/VeyraCore"
  printf '%s' "$1" >"$runtime/config.yaml"
}

say "List the machine's network services with their stable identifiers"
users_own_proxy
echo "   the system proxy as the user has it:"
show_proxies
ask 0 services
service_id="$(printf '%s' "$LAST_REPLY" | json_field "$service")"

say "Launch the stand-in core in $runtime; it says hello on both streams"
install_core 'stdout: "core listening on 127.0.0.1:7890\n"
stderr: "a warning on standard error\n"
'
ask 0 launch "$runtime"
core_pids+=("$(printf '%s' "$LAST_REPLY" | json_field pid)")
printf '%s' "$LAST_REPLY" | json_field pidRecordContents >"$sandbox/record"
echo "   VeyraCore.pid holds: $(cat "$runtime/VeyraCore.pid")   (mode $(stat -c %a "$runtime/VeyraCore.pid"))"
sleep 0.2

say "Ask for its status twice: output is handed over once, then it is gone"
ask 0 status "$runtime" --record-file "$sandbox/record"
ask 0 status "$runtime" --record-file "$sandbox/record"

say "A second launch for the same directory is refused"
ask 1 launch "$runtime"

say "Stop it with the record it was launched under"
ask 0 stop-record "$runtime" --record-file "$sandbox/record"
expect "VeyraCore.pid after the stop" "$([ -e "$runtime/VeyraCore.pid" ] && echo present || echo gone)" gone
echo "   VeyraCore.pid is gone"

say "Launch it again, then let the interface point $service at our listener"
install_core ''
ask 0 launch "$runtime"
core_pid="$(printf '%s' "$LAST_REPLY" | json_field pid)"
core_pids+=("$core_pid")
cat >"$runtime/system_proxy.json" <<JSON
{"_ownedProxyHost": "127.0.0.1", "_ownedProxyPort": 7890,
 "_networkServiceIDs": {"$service": "$service_id"},
 "$service": {"web": {"enabled": false, "server": "", "port": 0},
              "secureWeb": {"enabled": true, "server": "proxy.example", "port": 8080},
              "socks": {"enabled": false, "server": "", "port": 0}}}
JSON
chmod 600 "$runtime/system_proxy.json"
point_at_our_listener
echo "   the system proxy now (ours):"
show_proxies
echo "   core pid $core_pid running: $(is_running "$core_pid")"

say "Quit the host with SIGTERM: the proxy is put back first, then the core is stopped"
kill -TERM "$host_pid"
if wait "$host_pid"; then host_status=0; else host_status=$?; fi
host_pid=""
echo "   the host exited with status $host_status"
echo "   the system proxy now (as the user had it):"
show_proxies
echo "   core pid $core_pid running: $(is_running "$core_pid")"
echo "   left in $runtime: $(cd "$runtime" && ls -A | tr '\n' ' ')"
echo "   host log:"
host_log
expect "the host's exit status" "$host_status" 0
expect_as_the_user_had_it
for _ in $(seq 1 500); do [ "$(is_running "$core_pid")" = no ] && break; sleep 0.01; done
expect "core running after the quit" "$(is_running "$core_pid")" no
expect "snapshot after the quit" "$([ -e "$runtime/system_proxy.json" ] && echo present || echo gone)" gone
printf '\nThe walkthrough went as it should.\n'
