#!/usr/bin/env bash
# Builds the Debian package with scripts/package from the given build tree, checks its file
# list and metadata, and validates its launcher and AppStream file with the desktop's own
# validators.
# Usage: test_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb="$("$source_dir/scripts/package" "$build_dir" "$work/out")"
[ -f "$deb" ] || fail "no package at '$deb'"

expected="./usr/bin/zelvora
./usr/bin/zelvora-backend
./usr/bin/zelvora-local-ca
./usr/share/applications/zelvora.desktop
./usr/share/icons/hicolor/256x256/apps/zelvora.png
./usr/share/metainfo/app.zelvora.zelvora.metainfo.xml
./usr/share/zelvora/icon.png"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
[ "$files" = "$expected" ] || fail "file list differs:
$(diff <(echo "$expected") <(echo "$files") || true)"
dpkg-deb -c "$deb" | grep -q -- '-rwxr-xr-x .* ./usr/bin/zelvora-local-ca$' ||
    fail "zelvora-local-ca is not executable"

[ "$(dpkg-deb -f "$deb" Package)" = zelvora ] || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt6widgets6 libportaudio2 libcurl4 openssl; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$work/root"
desktop="$work/root/usr/share/applications/zelvora.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=zelvora' "$desktop" || fail "Exec is not the installed program"
grep -qx 'Icon=zelvora' "$desktop" || fail "Icon does not name the installed icon"
metainfo="$work/root/usr/share/metainfo/app.zelvora.zelvora.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q '<launchable type="desktop-id">zelvora.desktop</launchable>' "$metainfo" ||
    fail "metainfo does not launch zelvora.desktop"
grep -q "<release version=\"$(dpkg-deb -f "$deb" Version)\"" "$metainfo" ||
    fail "metainfo's release is not the package's version"

# The installed program finds its resources beside its bin/ directory, not in the build tree.
cmp -s "$work/root/usr/share/zelvora/icon.png" "$source_dir/resources/icon.png" ||
    fail "resources/icon.png differs"
echo "package ok: $(basename "$deb")"
