#!/usr/bin/env bash
# The walkthrough itself:
#   scripts/walkthrough.sh BIN_DIR [--gnome | --kde] [--installed]
# BIN_DIR holds talven-host and talvenctl. The stand-in core (VeyraCore) and
# the stand-in network settings tool (talven-networksetup) are taken from the
# directory named by TALVEN_WALKTHROUGH_TOOLS (default: BIN_DIR). With --gnome
# the system proxy is GNOME's, in the real dconf service behind a private
# session bus of the sandbox's own, and the host is talven-host-desktop (built
# over talven-networksetup-desktop) from that directory. With --kde the same
# story runs on KDE Plasma's proxy settings, kioslaverc in the sandbox's own
# configuration directory, read back with kreadconfig5 and libproxy, with the
# KDE programs' reparse signal watched on the sandbox's private session bus.
# With --installed (GNOME's unless --kde is given) BIN_DIR is the bin/ of an
# installed tree: its talven-host runs the tool it finds from its own
# executable (../libexec/talven/talven-networksetup-desktop), and the
# walkthrough sets the desktop's proxy through that installed tool as well.
# Any step that does not give what it should ends the walkthrough with an
# error.
set -euo pipefail

usage() { echo "usage: $0 BIN_DIR [--gnome | --kde] [--installed]" >&2; exit 2; }
[ $# -ge 1 ] || usage
bin="$(cd "$1" && pwd)"
shift
gnome=no
kde=no
installed=no
for option in "$@"; do
  case "$option" in
    --gnome) gnome=yes ;;
    --kde) kde=yes ;;
    --installed) installed=yes ;;
    *) usage ;;
  esac
done
[ "$gnome" = no ] || [ "$kde" = no ] || usage
[ "$installed" = no ] || [ "$kde" = yes ] || gnome=yes
desktop=no
[ "$gnome" = yes ] || [ "$kde" = yes ] && desktop=yes
tools="$(cd "${TALVEN_WALKTHROUGH_TOOLS:-$bin}" && pwd)"
host_program="$bin/talven-host"
desktop_tools="$tools"
if [ "$installed" = yes ]; then
  desktop_tools="$(dirname "$bin")/libexec/talven"
elif [ "$desktop" = yes ]; then
  host_program="$tools/talven-host-desktop"
fi
desktop_tool="$desktop_tools/talven-networksetup-desktop"
for program in "$host_program" "$bin/talvenctl" "$tools/VeyraCore"; do
  [ -x "$program" ] || { echo "walkthrough: $program is missing" >&2; exit 1; }
done
if [ "$desktop" = yes ]; then
  if [ "$gnome" = yes ]; then needed=(gsettings dconf dbus-daemon); else needed=(kreadconfig5 kwriteconfig5 proxy dbus-daemon dbus-monitor); fi
  for program in "${needed[@]}"; do
    command -v "$program" >/dev/null || { echo "walkthrough: $program is missing (scripts/install-deps)" >&2; exit 1; }
  done
  needed=("$desktop_tool")
  [ "$kde" = yes ] && needed+=("$desktop_tools/talven-networksetup-kde")
  for program in "${needed[@]}"; do
    [ -x "$program" ] || { echo "walkthrough: $program is missing" >&2; exit 1; }
  done
else
  [ -x "$tools/talven-networksetup" ] || { echo "walkthrough: $tools/talven-networksetup is missing" >&2; exit 1; }
fi

sandbox="$(mktemp -d "${TMPDIR:-/tmp}/talven-walkthrough-XXXXXX")"
runtime="$sandbox/data/TALVEN"
host_pid=""
bus_pid=""
monitor_pid=""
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
  if [ -n "$monitor_pid" ]; then
    kill -TERM "$monitor_pid" 2>/dev/null || true
    wait "$monitor_pid" 2>/dev/null || true
  fi
  if [ -n "$bus_pid" ]; then
    kill -TERM "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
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
if [ "$desktop" = yes ]; then
  # A desktop session of the sandbox's own. On GNOME its bus starts the real
  # dconf service, which keeps the settings below the sandbox's
  # XDG_CONFIG_HOME; on KDE kioslaverc is there, and the system-wide copies
  # an administrator would keep are looked for in the sandbox too.
  unset GSETTINGS_BACKEND DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID XDG_SESSION_DESKTOP KDE_FULL_SESSION KDE_SESSION_VERSION
  export XDG_CONFIG_HOME="$sandbox/config" XDG_STATE_HOME="$sandbox/state" XDG_CURRENT_DESKTOP=GNOME
  if [ "$kde" = yes ]; then
    # libproxy's KDE module takes the settings only in a full KDE session.
    export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 XDG_CONFIG_DIRS="$sandbox/system"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_CONFIG_DIRS"
  fi
  # The daemon prints its address once it accepts connections; its socket
  # file appears a little before that.
  bus="$sandbox/session-bus"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus" --print-address=3 \
    3>"$sandbox/bus-address" 2>"$sandbox/bus.log" &
  bus_pid=$!
  # Bounded by time, not by a count of polls, which a busy machine stretches.
  wait_for() {
    local deadline=$((SECONDS + 30))
    until "$@"; do
      [ "$SECONDS" -lt "$deadline" ] || return 1
      sleep 0.01
    done
  }
  wait_for test -s "$sandbox/bus-address" ||
    { echo "walkthrough: the private session bus did not come up" >&2; cat "$sandbox/bus.log" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus"
  if [ "$kde" = yes ]; then
    # What running KDE programs would hear: KIO's call to reread the proxy.
    dbus-monitor "type='signal',interface='org.kde.KIO.Scheduler'" >"$sandbox/signals.log" 2>&1 &
    monitor_pid=$!
    # Becoming a monitor, it gives up the name the bus gave it.
    wait_for grep -qs 'member=NameLost' "$sandbox/signals.log" ||
      { echo "walkthrough: dbus-monitor did not start" >&2; cat "$sandbox/signals.log" >&2; exit 1; }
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
# Through the same tool the host runs, as the interface does, so the tool
# remembers what it replaced.
point_through_the_desktop_tool() {
  for kind in -setwebproxy -setsecurewebproxy -setsocksfirewallproxy; do
    "$desktop_tool" "$kind" "$service" 127.0.0.1 7890
    "$desktop_tool" "${kind}state" "$service" on
  done
}
if [ "$kde" = yes ]; then
  service="KDE System Proxy"
  kioslaverc="$XDG_CONFIG_HOME/kioslaverc"
  reparse_signals() { grep -c 'member=reparseSlaveConfiguration' "$sandbox/signals.log" || true; }
  show_proxies() {
    local key
    for key in ProxyType httpProxy httpsProxy socksProxy NoProxyFor; do
      printf '   kreadconfig5: %s=%s\n' "$key" "$(kreadconfig5 --file kioslaverc --group 'Proxy Settings' --key "$key")"
    done
    printf '   libproxy: %s\n' "$(proxy http://example.com/ https://example.com/ | tr '\n' ' ')"
    printf '   reparse signals seen so far: %s\n' "$(reparse_signals)"
  }
  users_own_proxy() {
    kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key ProxyType 1
    kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key httpsProxy 'http://proxy.example 8080'
    kwriteconfig5 --file kioslaverc --group 'Proxy Settings' --key NoProxyFor 'localhost,10.0.0.0/8'
    cp "$kioslaverc" "$sandbox/users-own-proxy"
  }
  point_at_our_listener() {
    point_through_the_desktop_tool
    expect "libproxy while the kinds are ours" "$(proxy http://example.com/ https://example.com/ | tr '\n' ' ')" \
      "http://127.0.0.1:7890 http://127.0.0.1:7890 "
  }
  expect_as_the_user_had_it() {
    expect "kioslaverc" "$(cat "$kioslaverc")" "$(cat "$sandbox/users-own-proxy")"
    expect "libproxy" "$(proxy http://example.com/ https://example.com/ | tr '\n' ' ')" \
      "direct:// http://proxy.example:8080 "
    expect "the tool's memory" "$([ -e "$XDG_STATE_HOME/talven/desktop-proxy/kde.json" ] && echo present || echo gone)" gone
    [ "$(reparse_signals)" -gt 0 ] || fail "no KDE program was told to reread its proxy settings"
  }
elif [ "$gnome" = yes ]; then
  service="GNOME System Proxy"
  show_proxies() { dconf dump /system/proxy/ | sed 's/^/   dconf: /'; }
  users_own_proxy() {
    gsettings set org.gnome.system.proxy mode manual
    gsettings set org.gnome.system.proxy.https host proxy.example
    gsettings set org.gnome.system.proxy.https port 8080
    gsettings set org.gnome.system.proxy ignore-hosts "['localhost', '10.0.0.0/8']"
    dconf dump /system/proxy/ >"$sandbox/users-own-proxy"
  }
  point_at_our_listener() { point_through_the_desktop_tool; }
  expect_as_the_user_had_it() {
    expect "dconf dump /system/proxy/" "$(dconf dump /system/proxy/)" "$(cat "$sandbox/users-own-proxy")"
    expect "the tool's memory" "$([ -e "$XDG_STATE_HOME/talven/desktop-proxy/gnome.json" ] && echo present || echo gone)" gone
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

start_host() {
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
}

say "Start $(basename "$host_program") in the sandbox (HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of its own)"
start_host

say "A second start by the same user hands over to the primary and ends"
if "$host_program" >"$sandbox/second.log" 2>&1; then second=0; else second=$?; fi
echo "   second start exited with status $second; the primary is still running: $(is_running "$host_pid")"
expect "second start's status" "$second" 0
expect "primary still running" "$(is_running "$host_pid")" yes

say "Open a proxy lifecycle transaction, held by its connection, and close it (twice)"
printf '   -> talvenctl begin --hold   (held while its standard input is open)\n'
coproc held_begin { exec "$bin/talvenctl" begin --hold 2>&1; }
held_pid=$held_begin_PID
IFS= read -r held_reply <&"${held_begin[0]}" || fail "talvenctl begin --hold printed nothing"
printf '   <- %s\n' "$held_reply"
token="$(printf '%s' "$held_reply" | tr -d '"')"
ask 0 call endProxyLifecycleTransaction "{\"token\": \"$token\"}"
expect "first end" "$LAST_REPLY" true
ask 0 call endProxyLifecycleTransaction "{\"token\": \"$token\"}"
expect "second end" "$LAST_REPLY" false
held_input=${held_begin[1]}
exec {held_input}>&-
wait "$held_pid" || fail "talvenctl begin --hold did not end cleanly with its input"

say "A transaction ends with the connection that began it: a plain begin's token is gone once talvenctl exits"
ask 0 begin
token="$(printf '%s' "$LAST_REPLY" | tr -d '"')"
ask 0 end "$token"
expect "end after its connection closed" "$LAST_REPLY" false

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
# What the interface saves before it points the proxy at our listener.
save_snapshot() {
  cat >"$runtime/system_proxy.json" <<JSON
{"_ownedProxyHost": "127.0.0.1", "_ownedProxyPort": 7890,
 "_networkServiceIDs": {"$service": "$service_id"},
 "$service": {"web": {"enabled": false, "server": "", "port": 0},
              "secureWeb": {"enabled": true, "server": "proxy.example", "port": 8080},
              "socks": {"enabled": false, "server": "", "port": 0}}}
JSON
  chmod 600 "$runtime/system_proxy.json"
}
save_snapshot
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
say "A host killed while the proxy is ours: the login's recovery puts the proxy back without starting TALVEN"
# Installed, the command is the one the autostart entry runs at every login.
recover=("$host_program" --recover)
if [ "$installed" = yes ]; then
  entries=("$(dirname "$bin")"/etc/xdg/autostart/*.Recover.desktop)
  [ -f "${entries[0]}" ] || fail "the installed tree has no autostart entry for the recovery"
  mapfile -t recover < <("$tools/talven-desktop-entry-launch" "${entries[0]}")
  [ "${#recover[@]}" -gt 0 ] || fail "the autostart entry ${entries[0]} starts nothing"
fi
start_host
install_core ''
ask 0 launch "$runtime"
core_pid="$(printf '%s' "$LAST_REPLY" | json_field pid)"
core_pids+=("$core_pid")
save_snapshot
point_at_our_listener
kill -KILL "$host_pid"
wait "$host_pid" 2>/dev/null || true
host_pid=""
echo "   the host was killed; the system proxy is still ours:"
show_proxies
socket_before="$(stat -c %i "$socket")"
printf '   -> %s\n' "${recover[*]}"
if "${recover[@]}" >"$sandbox/recover.log" 2>&1; then recover_status=0; else recover_status=$?; fi
sed 's/^/   | /' "$sandbox/recover.log"
echo "   it exited with status $recover_status; the system proxy now:"
show_proxies
expect "the recovery's exit status" "$recover_status" 0
expect_as_the_user_had_it
expect "snapshot after the recovery" "$([ -e "$runtime/system_proxy.json" ] && echo present || echo gone)" gone
expect "the killed host's core after the recovery (it never touches a core)" "$(is_running "$core_pid")" yes
expect "the killed host's channel socket after the recovery (it opens no channel)" "$(stat -c %i "$socket")" "$socket_before"
if "${recover[@]}" >"$sandbox/recover.log" 2>&1; then recover_status=0; else recover_status=$?; fi
echo "   run again with nothing left: status $recover_status, it said: \"$(cat "$sandbox/recover.log")\""
expect "the second recovery's exit status" "$recover_status" 0
expect "what the second recovery said" "$(cat "$sandbox/recover.log")" ""

printf '\nThe walkthrough went as it should.\n'
