#!/usr/bin/env bash
# An install as a user makes it, checked with nothing of the build to fall
# back on: installed to a prefix given only at install time (one with a space
# and a quote in it), the build tree moved out of the way, then the
# walkthrough against the desktop's proxy settings with the installed host,
# which has to find its installed tool on its own.
#   installed_tree_test.sh SOURCE_DIR TOOLS_DIR [BUILD_DIR]
# TOOLS_DIR holds the stand-in core the walkthrough launches and the program
# that reads a desktop entry as GLib does. Without BUILD_DIR a default
# configure and build (no settings at all) is made in a temporary directory;
# with it, that build (scripts/package's) is installed, moved aside meanwhile
# and put back at the end.
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
tools="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/talven-installed-tree-XXXXXX")"
build="${3:-}"
moved=""
cleanup() {
  if [ -n "$moved" ] && [ -d "$moved" ] && [ ! -e "$build" ]; then mv "$moved" "$build"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix="$work/talven's prefix"

if [ -z "$build" ]; then
  build="$work/build"
  cmake -S "$source_dir" -B "$build" -G Ninja -DTALVEN_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
  cmake --build "$build" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
fi
build="$(cd "$build" && pwd)"
# The files are named after the application identifier the build was made with.
app_id="$(sed -n 's/^TALVEN_APP_ID:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$app_id" ] || fail "the build has no TALVEN_APP_ID"
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

# Nothing of the build is left to fall back on.
moved="$work/build-moved-away"
mv "$build" "$moved"

for file in bin/talven-host bin/talvenctl libexec/talven/talven-networksetup-desktop libexec/talven/talven-networksetup-kde \
            "share/applications/$app_id.desktop" "share/icons/hicolor/scalable/apps/$app_id.svg" \
            "share/metainfo/$app_id.metainfo.xml" share/man/man1/talven-host.1.gz share/man/man1/talvenctl.1.gz \
            share/doc/talven/copyright "etc/xdg/autostart/$app_id.Recover.desktop"; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
for program in bin/talven-host bin/talvenctl libexec/talven/talven-networksetup-desktop \
               libexec/talven/talven-networksetup-kde; do
  [ -x "$prefix/$program" ] || fail "$program is not executable"
done
# The stand-ins and the hosts built over them are the tests' alone.
for name in talven-networksetup VeyraCore talven-stand-in-core talven-host-desktop talven-host-gnome \
            talven-networksetup-gnome; do
  found="$(find "$prefix" -name "$name")"
  [ -z "$found" ] || fail "a test program is installed: $found"
done
# No installed file names the tree it was built in: a host that did would
# run a tool no user has.
if grep -rlF -- "$build" "$prefix"; then fail "installed files name the build tree $build"; fi

entry="$prefix/share/applications/$app_id.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
launched="$("$tools/talven-desktop-entry-launch" "$entry")" || fail "a launcher finds nothing to start in the entry"
[ "$launched" = "$prefix/bin/talven-host" ] || fail "the entry starts \"$launched\", not the installed host"
grep -qx "StartupWMClass=$app_id" "$entry" || fail "the entry's StartupWMClass is not the window's class"
grep -qx "Icon=$app_id" "$entry" || fail "the entry does not name the installed icon"
# The login's recovery: a hidden autostart entry that runs the installed
# host's --recover (the walkthrough below runs that command after a killed host).
autostart="$prefix/etc/xdg/autostart/$app_id.Recover.desktop"
desktop-file-validate "$autostart" || fail "the autostart entry does not validate"
grep -qx "NoDisplay=true" "$autostart" || fail "the autostart entry is not hidden from menus"
launched="$("$tools/talven-desktop-entry-launch" "$autostart")" || fail "a launcher finds nothing to start in the autostart entry"
[ "$launched" = "$prefix/bin/talven-host"$'\n'"--recover" ] || fail "the autostart entry starts \"$launched\", not the installed host's --recover"
appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log"; fail "the metainfo does not validate"; }
version="$("$prefix/bin/talven-host" --version)" || fail "talven-host --version failed"
[[ "$version" == "talven-host "[0-9]* ]] || fail "talven-host --version printed \"$version\""

# The walkthrough on each desktop, with the installed host and tool: on KDE
# the installed desktop tool hands over to the KDE backend beside it.
for desktop in gnome kde; do
  output="$(TALVEN_WALKTHROUGH_TOOLS="$tools" "$source_dir/scripts/walkthrough.sh" "$prefix/bin" --installed "--$desktop" 2>&1)" ||
    { echo "$output"; fail "the walkthrough on $desktop failed against the installed tree"; }
  echo "$output"
  # The service listing comes from the installed desktop tool, which the
  # host found beside itself; nothing else could answer with the desktop's
  # service.
  service="GNOME System Proxy"
  [ "$desktop" = kde ] && service="KDE System Proxy"
  grep -qF "\"$service\"" <<<"$output" || fail "the installed host did not list $service"
  grep -q 'the host exited with status 0' <<<"$output" || fail "the installed host did not quit cleanly on $desktop"
done

# The package's programs go while the host runs (in copies of the tree), and
# its quit restores with the tools it held from its start.
TALVEN_INSTALLED_PREFIX="$prefix" "$tools/installed_tools_removed_test" ||
  fail "a host whose tools were removed while it ran did not give the proxy back"
echo "installed tree: ok"
