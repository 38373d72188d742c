#!/usr/bin/env bash
# Builds the Debian package (scripts/package-deb), checks its contents and lintian's verdict, then
# unpacks it into a throwaway root and runs the unpacked programs there with that root's library
# path: a demo token made by the packaged tarnel-softtoken, listed by the packaged manager.
# Usage: deb_package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
set -euo pipefail
src=$1
build=$2
. "$(dirname "$0")/common.sh"

deb=$("$src/scripts/package-deb" "$build" | tail -1)
[[ -f "$deb" ]] || fail "no package built"
contents=$(dpkg-deb -c "$deb" | awk '{print $6, $7, $8}')
for f in ./usr/bin/tarnel-pki-manager ./usr/bin/tarnel-pki ./usr/bin/tarnel-softtoken \
         ./usr/bin/tarnel-config ./usr/lib/x86_64-linux-gnu/pkcs11/libTarnelMeridianPKCS11.so \
         "./usr/share/tarnel-pki-manager/Tarnel Meridian.conf" \
         ./usr/share/tarnel-pki-manager/nCard4101.ini \
         ./usr/share/applications/tarnel-pki-manager.desktop \
         ./usr/share/p11-kit/modules/tarnel-softtoken.module \
         ./usr/share/man/man1/tarnel-pki-manager.1.gz ./usr/share/doc/tarnel-pki-manager/copyright; do
    expect "$f" "$contents"
done
info=$(dpkg-deb -f "$deb" Depends)
expect "libqt6widgets6" "$info"
expect "libssl3" "$info"
[[ -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|prerm|postrm|preinst')" ]] ||
    fail "the package has maintainer scripts"

if command -v lintian >/dev/null; then
    verdict=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
    if grep -q '^E:' <<<"$verdict"; then printf '%s\n' "$verdict" >&2; fail "lintian errors"; fi
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-deb-root-XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
export LD_LIBRARY_PATH=$root/usr/lib/x86_64-linux-gnu
export TARNEL_SOFTTOKEN_DIR=$root/store
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
"$root/usr/bin/tarnel-softtoken" demo >/dev/null
out=$("$root/usr/bin/tarnel-pki-manager" --list)
expect "TARNEL MERIDIAN" "$out"
ldd "$root/usr/bin/tarnel-pki-manager" | grep -q "not found" && fail "unresolved libraries"
echo "debian package: all checks passed"
