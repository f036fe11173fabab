#!/usr/bin/env bash
# Builds the Debian package with scripts/package from the development tree itself (its
# installed program differs from the tree's in one trust object), checks its file list and
# metadata, validates its launcher and AppStream file with the desktop's own validators, and
# checks that the packaged program trusts no file of this build machine.
# Usage: test_package.sh SOURCE_DIR DEV_BUILD_DIR
set -euo pipefail
source_dir="$1"
dev_build_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# No installed program told to trust a file of the source tree, whichever way it is said.
for setting in "-DZELVORA_INSTALL_CA_BUNDLE=$source_dir/build/local-ca/ca.pem" \
    "-DZELVORA_PACKAGE=ON -DZELVORA_CA_BUNDLE=$source_dir/build/local-ca/ca.pem"; do
    # shellcheck disable=SC2086 # two settings in one word on purpose
    if cmake -S "$source_dir" -B "$work/refused-tree" $setting >"$work/configure.txt" 2>&1; then
        fail "configured an installed program that trusts the build machine's CA ($setting)"
    fi
    tr -s ' \n' ' ' <"$work/configure.txt" | grep -q "is a file of this source tree" ||
        fail "configure refusal says: $(cat "$work/configure.txt")"
    rm -rf "$work/refused-tree"
done

deb="$(env -u ZELVORA_CA_BUNDLE "$source_dir/scripts/package" "$dev_build_dir" "$work/out")"
[ -f "$deb" ] || fail "no package at '$deb'"
config="$dev_build_dir/generated/zelvora_trust_installed/trust_config.h"
grep -qx '#define ZELVORA_CA_BUNDLE_PATH ""' "$config" ||
    fail "the package does not default to the system trust store: $(grep CA_BUNDLE "$config")"

arch_lib="./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/zelvora"
expected="$(sort <<<"./usr/bin/zelvora
./usr/bin/zelvora-backend
./usr/bin/zelvora-models
$(cd "$source_dir/third_party/llama/lib" && ls lib*.so | sed "s|^|$arch_lib/|")
$(cd "$source_dir/third_party/whisper/lib" && ls libzelvora-whisper-cpu-*.so | sed "s|^|$arch_lib/|")
./usr/libexec/zelvora/zelvora-audio-devices
./usr/share/applications/zelvora.desktop
./usr/share/doc/zelvora/README.md
./usr/share/doc/zelvora/changelog.gz
./usr/share/doc/zelvora/copyright
./usr/share/doc/zelvora/llama.cpp-LICENSE
./usr/share/doc/zelvora/whisper.cpp-LICENSE
./usr/share/icons/hicolor/256x256/apps/zelvora.png
./usr/share/man/man1/zelvora-backend.1.gz
./usr/share/man/man1/zelvora-models.1.gz
./usr/share/man/man1/zelvora.1.gz
./usr/share/metainfo/app.zelvora.zelvora.metainfo.xml
./usr/share/zelvora/icon.png")"
# Read once: a grep -q that stops reading early would break dpkg-deb's pipe, which pipefail
# reports as a failure.
listing="$(dpkg-deb -c "$deb")"
files="$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)"
[ "$files" = "$expected" ] || fail "file list differs:
$(diff <(echo "$expected") <(echo "$files") || true)"
for tool in zelvora-models; do
    grep -q -- "-rwxr-xr-x .* ./usr/bin/$tool\$" <<<"$listing" || fail "$tool is not executable"
done

[ "$(dpkg-deb -f "$deb" Package)" = zelvora ] || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt6widgets6 libportaudio2 libcurl4 libpulse0 qt6-translations-l10n libflite1 curl libtesseract5 libwebrtc-audio-processing1 tesseract-ocr-deu tesseract-ocr-eng fonts-noto-color-emoji pocketsphinx-en-us espeak-ng-data; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# Debian's own checker finds no error (no copyright, changelog or manual page missing, nothing
# unstripped), and the package asks for no ldconfig run and no maintainer script at all.
lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 ||
    fail "lintian: $(cat "$work/lintian.txt")"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qE 'postinst|postrm|triggers' &&
    fail "the package has maintainer scripts: $(dpkg-deb --ctrl-tarfile "$deb" | tar -t)"
dpkg-deb -x "$deb" "$work/man"
for part in llama.cpp whisper.cpp ggml "License: MIT"; do
    grep -q "$part" "$work/man/usr/share/doc/zelvora/copyright" || fail "copyright does not name $part"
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

# The program trusts the system's store, not the local CA of this machine. (The build tree's
# own path stays in it: resource_path compares its location with it.)
# Qt keeps its string literals in UTF-16: look for both forms.
local_ca='local-ca/ca\.pem|l\x00o\x00c\x00a\x00l\x00-\x00c\x00a\x00/\x00c\x00a\x00\.\x00p\x00e\x00m'
LC_ALL=C grep -q -a -P "$local_ca" "$dev_build_dir/src/zelvora" ||
    fail "the check cannot see the development build's local CA in $dev_build_dir/src/zelvora"
if LC_ALL=C grep -q -a -P "$local_ca" "$work/root/usr/bin/zelvora"; then
    fail "usr/bin/zelvora trusts the build machine's local CA"
fi

# The device-list reader answers from its installed place, where the program looks for it.
"$work/root/usr/libexec/zelvora/zelvora-audio-devices" 2>/dev/null | grep -q '"devices":\[' ||
    fail "usr/libexec/zelvora/zelvora-audio-devices does not list the devices"

# The backend finds its own llama.cpp beside it (the build machine's copy is moved away, so
# a path that still pointed there would fail), and ggml finds its CPU variants there too.
# Every library beside it stripped.
for lib in "$work/root/${arch_lib#./}"/*.so; do
    file "$lib" | grep -q "not stripped" && fail "$lib is not stripped"
done
mv "$source_dir/third_party/llama/lib" "$work/llama-away"
backend_ok=true
"$work/root/usr/bin/zelvora-backend" --help >/dev/null 2>"$work/backend.err" || backend_ok=false
mv "$work/llama-away" "$source_dir/third_party/llama/lib"
$backend_ok || fail "the packaged backend does not start: $(cat "$work/backend.err")"

# The installed program finds its resources beside its bin/ directory, not in the build tree.
cmp -s "$work/root/usr/share/zelvora/icon.png" "$source_dir/resources/icon.png" ||
    fail "resources/icon.png differs"
echo "package ok: $(basename "$deb")"
