#!/usr/bin/env bash
# Builds the host for an install prefix of its own (the network settings tool
# baked in at its place under libexec/talven), installs it there, removes the
# build, and walks through the host's main job against the installed tree.
#   installed_tree_test.sh SOURCE_DIR TOOLS_DIR
# TOOLS_DIR holds the stand-in core the walkthrough launches.
set -euo pipefail
source_dir="$1"
tools="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/talven-installed-tree-XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
tool="$prefix/libexec/talven/talven-networksetup"

cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_INSTALL_PREFIX=$prefix" "-DTALVEN_NETWORKSETUP=$tool" -DTALVEN_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j 8 --target talven-host talvenctl talven-networksetup talven-networksetup-desktop >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
# Nothing of the build is left to fall back on.
rm -rf "$work/build"

fail() { echo "FAIL: $*" >&2; exit 1; }
for program in bin/talven-host bin/talvenctl libexec/talven/talven-networksetup libexec/talven/talven-networksetup-desktop \
  libexec/talven/talven-networksetup-kde; do
  [ -x "$prefix/$program" ] || fail "$program is not installed"
done
# On KDE the installed desktop tool hands over to the KDE backend beside it.
kde_services="$(XDG_CURRENT_DESKTOP=KDE XDG_CONFIG_HOME="$work/config" "$prefix/libexec/talven/talven-networksetup-desktop" \
  -listallnetworkservices)" || fail "the installed desktop tool did not list KDE's service"
grep -qx 'KDE System Proxy' <<<"$kde_services" || fail "the installed desktop tool did not run the KDE backend: $kde_services"
entry="$prefix/share/applications/org.talven.desktop.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
grep -qx "Exec=$prefix/bin/talven-host" "$entry" || fail "the entry does not start the installed host"
grep -qx "StartupWMClass=org.talven.desktop" "$entry" || fail "the entry's StartupWMClass is not the window's class"
grep -qx "Type=Application" "$entry" || fail "the entry is not an application"

output="$(TALVEN_WALKTHROUGH_TOOLS="$tools" "$source_dir/scripts/walkthrough.sh" "$prefix/bin" 2>&1)" ||
  { echo "$output"; fail "the walkthrough failed against the installed tree"; }
echo "$output"
# The service listing runs the installed tool through the path baked into
# the installed host; nothing else could answer it.
grep -q '0F3A9C52-8E1B-4D7A-9F20-6B1C2D3E4F50' <<<"$output" || fail "the installed host did not list the services"
grep -q 'the host exited with status 0' <<<"$output" || fail "the installed host did not quit cleanly"
echo "installed tree: ok"
