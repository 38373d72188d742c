#!/usr/bin/env bash
# Installs the build into temporary prefixes and runs what was installed:
#  1. DESTDIR staging under the prefix /opt/tarnel-pki, as a package build does: the staged
#     programs run where they lie, without LD_LIBRARY_PATH, find the staged token library through
#     their RUNPATH and the staged data folder (language file) through the installed defaults;
#  2. a real prefix: the registry values under $XDG_CONFIG_DIRS name the installed data folder;
#     the software token is registered with p11-kit through the user's own configuration, and
#     p11-kit, `--modules` and `--module tarnel-softtoken` find it.
# Also validates the desktop entry, the AppStream data and the manual pages.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR [plain|sanitized]
set -euo pipefail
src=$1
build=$2
sanitized=${3:-plain}
. "$(dirname "$0")/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
unset LD_LIBRARY_PATH QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY

# 1. DESTDIR staging.
stage=$work/stage
prefix=/opt/tarnel-pki
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
root=$stage$prefix
for f in bin/tarnel-pki-manager bin/tarnel-softtoken bin/tarnel-config \
         lib/pkcs11/libTarnelMeridianPKCS11.so \
         share/tarnel-pki-manager/nCard4101.ini "share/tarnel-pki-manager/Tarnel Meridian.conf" \
         share/tarnel-pki-manager/lang/tkmgr_1031.lng \
         share/applications/tarnel-pki-manager.desktop \
         share/metainfo/io.github.tarnel.PkiManager.metainfo.xml \
         share/icons/hicolor/48x48/apps/tarnel-pki-manager.png \
         share/icons/hicolor/scalable/apps/tarnel-pki-manager.svg \
         share/p11-kit/modules/tarnel-softtoken.module \
         share/man/man1/tarnel-pki-manager.1.gz share/man/man1/tarnel-softtoken.1.gz \
         share/man/man1/tarnel-config.1.gz "etc/xdg/HDL/Tarnel Meridian.conf"; do
    [[ -e "$root/$f" ]] || fail "not installed: $f"
done
if [[ -e "$build/bin/tarnel-pki" ]]; then
    [[ -x "$root/bin/tarnel-pki" && -e "$root/share/man/man1/tarnel-pki.1.gz" ]] ||
        fail "tarnel-pki not installed"
fi
expect "Path=$prefix/share/tarnel-pki-manager/" "$(cat "$root/etc/xdg/HDL/Tarnel Meridian.conf")"
expect "module: $prefix/lib/pkcs11/libTarnelMeridianPKCS11.so" \
    "$(cat "$root/share/p11-kit/modules/tarnel-softtoken.module")"
for exe in "$root"/bin/*; do
    runpath=$(readelf -d "$exe" | grep -E 'RUNPATH|RPATH' || true)
    expect '$ORIGIN/../lib/pkcs11' "$runpath"
    if grep -qF "$build" <<<"$runpath"; then fail "$exe keeps a RUNPATH into the build folder"; fi
done

export TARNEL_SOFTTOKEN_DIR=$work/store
"$root/bin/tarnel-softtoken" demo >/dev/null
out=$("$root/bin/tarnel-pki-manager" --list)
expect "TARNEL MERIDIAN" "$out"
expect "Tarnel Demo Root CA" "$out"
# The installed defaults in the data folder point at it wherever it lies: with the German
# installation language the staged language file translates the tree's root.
sed -i 's/^InstallLanguageId=.*/InstallLanguageId=1031/' \
    "$root/share/tarnel-pki-manager/Tarnel Meridian.conf"
expect "0 Token-Liste" "$("$root/bin/tarnel-pki-manager" --list)"
"$root/bin/tarnel-config" show "$root/share/tarnel-pki-manager/nCard4101.ini" >/dev/null

desktop-file-validate "$root/share/applications/tarnel-pki-manager.desktop" | grep -v ': hint:' &&
    fail "desktop-file-validate"
appstreamcli validate --no-net "$root/share/metainfo/io.github.tarnel.PkiManager.metainfo.xml" \
    >/dev/null || fail "appstreamcli validate"

for program in tarnel-pki-manager tarnel-pki tarnel-softtoken tarnel-config; do
    [[ -x "$root/bin/$program" ]] || continue
    help=$("$root/bin/$program" --help 2>&1 || true)
    check_man_page "$root/share/man/man1/$program.1.gz" "$help"
done

# 2. A real prefix, found through the registry values under XDG_CONFIG_DIRS.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
sed -i 's/^InstallLanguageId=.*/InstallLanguageId=1031/' "$prefix/etc/xdg/HDL/Tarnel Meridian.conf"
rm "$prefix/share/tarnel-pki-manager/Tarnel Meridian.conf"
expect "0 Token-Liste" "$(XDG_CONFIG_DIRS=$prefix/etc/xdg "$prefix/bin/tarnel-pki-manager" --list)"

# The p11-kit registration, in a user's own configuration (never the machine's).
home=$work/home
mkdir -p "$home/.config/pkcs11/modules"
cp "$prefix/share/p11-kit/modules/tarnel-softtoken.module" "$home/.config/pkcs11/modules/"
chown -R 65534:65534 "$home" 2>/dev/null || true
user_env=(env HOME="$home" TARNEL_SOFTTOKEN_DIR="$home/store" XDG_RUNTIME_DIR="$home")
as_user "${user_env[@]}" "$prefix/bin/tarnel-softtoken" demo >/dev/null
if [[ $sanitized == plain ]]; then
    out=$(as_user "${user_env[@]}" p11-kit list-modules 2>&1)
    expect "tarnel-softtoken: $prefix/lib/pkcs11/libTarnelMeridianPKCS11.so" "$out"
    expect "TARNEL MERIDIAN" "$out"
fi
out=$(as_user "${user_env[@]}" "$prefix/bin/tarnel-pki-manager" --modules)
expect "tarnel-softtoken	$prefix/lib/pkcs11/libTarnelMeridianPKCS11.so" "$out"
out=$(as_user "${user_env[@]}" "$prefix/bin/tarnel-pki-manager" --module tarnel-softtoken --list)
expect "TARNEL MERIDIAN" "$out"
# A registered module by the first word of its name, from the machine's own registry.
if p11-kit list-modules 2>/dev/null | grep -q '^opensc-pkcs11:'; then
    expect "0 Token List" "$("$build/bin/tarnel-pki-manager" --module opensc --list)"
fi
echo "install: all checks passed"
