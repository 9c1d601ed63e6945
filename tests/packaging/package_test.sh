#!/usr/bin/env bash
# The Debian packages as Debian checks them, and the install a user makes
# from the same build:
#   tests/packaging/package_test.sh TOOLS_DIR
# Runs scripts/package, then lintian on every package it made (failing on
# an error; the warnings are printed), appstreamcli and desktop-file-validate
# on what the main package ships, checks its contents, and installs the same
# build to a temporary prefix as the README says (tests/desktop/
# installed_tree_test.sh, with the build moved aside meanwhile). TOOLS_DIR
# holds the stand-in core and talven-desktop-entry-launch (a test build's bin).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tools="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/talven-package-XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$root/scripts/package" >"$work/made" 2>"$work/package.log" || { tail -50 "$work/package.log"; fail "scripts/package failed"; }
main="$(tail -n 1 "$work/made")"
[ -f "$main" ] && [[ "$main" == */talven_*.deb ]] || fail "scripts/package's last line is not the main package: $main"
mapfile -t packages <"$work/made"
echo "packages: ${packages[*]}"

for package in "${packages[@]}"; do
  # lintian refuses to run as root without this; the checks are the same.
  lintian --allow-root --fail-on error --display-info "$package" || fail "lintian reports errors in $package"
done

contents="$(dpkg-deb -c "$main")"
app_id="$(sed -n 's/^TALVEN_APP_ID:[A-Z]*=//p' "$root/build/package/CMakeCache.txt")"
for file in ./usr/bin/talven-host ./usr/bin/talvenctl ./usr/libexec/talven/talven-networksetup-desktop \
            "./usr/share/icons/hicolor/scalable/apps/$app_id.svg" "./usr/share/metainfo/$app_id.metainfo.xml" \
            "./usr/share/applications/$app_id.desktop" ./usr/share/doc/talven/copyright \
            ./usr/share/doc/talven/changelog.gz ./usr/share/man/man1/talven-host.1.gz \
            "./etc/xdg/autostart/$app_id.Recover.desktop"; do
  grep -qE " $(printf '%s' "$file" | sed 's/[.]/[.]/g')\$" <<<"$contents" || fail "the package lacks $file"
done
for package in "${packages[@]}"; do
  if grep -E '/(talven-networksetup|VeyraCore|talven-stand-in-core|talven-host-desktop|talven-host-gnome)$' \
       <<<"$(dpkg-deb -c "$package")"; then
    fail "$package ships a test program"
  fi
done
# A GNOME user's install pulls in no Qt and no KDE Frameworks.
depends="$(dpkg-deb -f "$main" Depends)"
if grep -qiE 'qt|libkf5' <<<"$depends"; then fail "the main package depends on Qt or KDE: $depends"; fi
for wanted in gsettings-desktop-schemas "dconf-gsettings-backend | gsettings-backend"; do
  grep -qF "$wanted" <<<"$depends" || fail "Depends lacks $wanted: $depends"
done
# The KDE backend, when it was built, is in its own package only.
if grep -q '/talven-networksetup-kde$' <<<"$contents"; then fail "the main package ships the KDE backend"; fi
for package in "${packages[@]}"; do
  [ "$package" = "$main" ] && continue
  [[ "$package" == */talven-kde_*.deb ]] || fail "scripts/package made an unknown package $package"
  grep -q ' ./usr/libexec/talven/talven-networksetup-kde$' <<<"$(dpkg-deb -c "$package")" ||
    fail "$package lacks the KDE backend"
  grep -qF "talven (= $(dpkg-deb -f "$main" Version))" <<<"$(dpkg-deb -f "$package" Depends)" ||
    fail "$package does not depend on this talven"
done
[ "$(dpkg-deb -f "$main" Section)" = net ] || fail "the package's section is not net"
[ "$(dpkg-deb -f "$main" Recommends)" = "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei" ] ||
  fail "the package does not recommend a CJK font: $(dpkg-deb -f "$main" Recommends)"
# Every object of the release build is compiled with the hardening beyond
# Debian's defaults (the ELF notes cannot show it: Debian's own start files
# carry no control-flow marks, so the linker drops them).
commands="$root/build/package/compile_commands.json"
[ -s "$commands" ] || fail "the release build has no compile commands"
hardening=(-fstack-clash-protection -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
case "$(dpkg-architecture -qDEB_HOST_ARCH)" in amd64 | i386 | x32) hardening+=(-fcf-protection) ;; esac
for flag in "${hardening[@]}"; do
  missing="$(grep '"command":' "$commands" | grep -vF -- " $flag " || true)"
  [ -z "$missing" ] || fail "compiled without $flag: $missing"
done

dpkg-deb -x "$main" "$work/root"
# The release date is the changelog's first entry's, as its version is.
released="$(date -u -d "@$(dpkg-parsechangelog -l "$root/packaging/changelog" -STimestamp)" +%F)"
grep -qF "<release version=\"$(dpkg-deb -f "$main" Version)\" date=\"$released\"/>" \
  "$work/root/usr/share/metainfo/$app_id.metainfo.xml" || fail "the AppStream release is not dated $released"
for page in talven-host talvenctl; do
  zcat "$work/root/usr/share/man/man1/$page.1.gz" | head -n 1 | grep -qF " 1 \"$released\" " ||
    fail "$page(1) is not dated $released"
done

appstreamcli validate --no-net "$work/root/usr/share/metainfo/$app_id.metainfo.xml" || fail "appstreamcli refuses the metainfo"
desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop" || fail "the desktop entry does not validate"
grep -qx "Exec=/usr/bin/talven-host" "$work/root/usr/share/applications/$app_id.desktop" ||
  fail "the packaged entry does not start /usr/bin/talven-host"
autostart="$work/root/etc/xdg/autostart/$app_id.Recover.desktop"
desktop-file-validate "$autostart" || fail "the autostart entry does not validate"
grep -qx "Exec=/usr/bin/talven-host --recover" "$autostart" || fail "the packaged autostart entry does not run /usr/bin/talven-host --recover"
# A file in /etc is the administrator's: kept across upgrades, left after a removal.
grep -qx "/etc/xdg/autostart/$app_id.Recover.desktop" <<<"$(dpkg-deb -I "$main" conffiles)" ||
  fail "the autostart entry is not a configuration file of the package"
version="$("$work/root/usr/bin/talven-host" --version)"
[ "$version" = "talven-host $(dpkg-deb -f "$main" Version)" ] || fail "the host's version \"$version\" is not the package's"

# The packages are reproducible: packed again from the same build, every file
# of it touched meanwhile (seconds after it was made: lintian ran between),
# they are the same bytes. The compiler's part, which two clean builds share
# as well, is not built again here, for the time it takes.
mkdir "$work/first"
cp "${packages[@]}" "$work/first/"
find "$root/build/package" -type f ! -name '*.deb' -exec touch {} +
"$root/scripts/package" >"$work/made-again" 2>"$work/package-again.log" ||
  { tail -50 "$work/package-again.log"; fail "scripts/package failed the second time"; }
cmp -s "$work/made" "$work/made-again" || fail "the second run made other packages: $(cat "$work/made-again")"
for package in "${packages[@]}"; do
  cmp "$work/first/$(basename "$package")" "$package" || fail "$package is not the same when packed again"
done

"$root/tests/desktop/installed_tree_test.sh" "$root" "$tools" "$root/build/package"
echo "packages: ok"
