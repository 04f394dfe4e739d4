#!/bin/sh
# check_package.sh BUILD_DIR: makes the package of BUILD_DIR with CPack in a folder of its own and
# checks it.
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  exit 1
fi
deb=$(ls "$out"/quenlaris_*.deb)
status=0
fail() { echo "package: $*"; status=1; }

depends=$(dpkg-deb -f "$deb" Depends)
for wanted in libsecret-1-0 libqt6svg6 dbus-daemon xdg-utils; do
  echo "$depends" | grep -Eq "(^|, )$wanted([ ,]|$)" || fail "Depends lacks $wanted: $depends"
done
dpkg-deb -f "$deb" Maintainer | grep -q '@localhost' && fail "the maintainer's address is at localhost"
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for wanted in ./usr/share/doc/quenlaris/copyright ./usr/share/doc/quenlaris/changelog.gz \
              ./usr/share/icons/hicolor/scalable/apps/quenlaris.svg ./usr/share/applications/quenlaris.desktop; do
  echo "$files" | grep -qx "$wanted" || fail "$wanted is missing"
done
mkdir "$out/x"
dpkg-deb -x "$deb" "$out/x"
grep -qx 'Icon=quenlaris' "$out/x/usr/share/applications/quenlaris.desktop" || fail "the desktop entry does not use the app's icon"
gzip -dc "$out/x/usr/share/doc/quenlaris/changelog.gz" | head -n 1 | grep -q "^quenlaris ($(dpkg-deb -f "$deb" Version))" ||
  fail "the changelog is not of this version"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
  fail "no ldconfig trigger"

# Errors fail; the rest is shown.
lintian --fail-on error "$deb" || fail "lintian reports errors"
exit $status
