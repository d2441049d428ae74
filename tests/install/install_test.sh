#!/bin/sh
# Installs the build into a temporary prefix, as `make install PREFIX=...` does, and
# uses it as someone who installed velk would: every file in its place, the library
# with its soname, a C program built with `pkg-config --cflags --libs velk` and one
# with find_package(velk), both run on a simulated player; and DESTDIR honoured.
# Usage: install_test.sh BUILD_DIR C_COMPILER
set -eu
build=$1
cc=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-install.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install: $(cat "$work/install.log")"
libdir=$(dirname "$(find "$prefix" -name velk.pc)")
libdir=${libdir%/pkgconfig}

for f in bin/velk include/velk/velk.h share/man/man1/velk.1 share/man/man1/velk-put.1 \
         share/bash-completion/completions/velk share/zsh/site-functions/_velk \
         share/fish/vendor_completions.d/velk.fish lib/udev/rules.d/70-velk.rules \
         lib/velk/tags.so lib/velk/convert.so; do
    [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -f "$libdir/cmake/velk/velkConfig.cmake" ] || fail "missing the CMake package"
[ -L "$libdir/libvelk.so" ] || fail "libvelk.so is not the link to the versioned library"
soname=$(readelf -d "$libdir/libvelk.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
case $soname in libvelk.so.[0-9]*) ;; *) fail "soname '$soname'" ;; esac
[ -f "$libdir/$soname" ] || fail "no $soname beside libvelk.so"

# The installed rule is the one the command prints.
"$prefix/bin/velk" usb udev-rule 1d6b:0a0f | cmp -s - "$prefix/lib/udev/rules.d/70-velk.rules" ||
    fail "the installed udev rule is not what velk usb udev-rule prints"
version=$("$prefix/bin/velk" --version)

printf 'not really an mp3\n' >"$work/song.mp3"

# The installed velk loads its modules from ../lib/velk beside it: ls --tags needs TagLib's.
velk() { "$prefix/bin/velk" -q --image "$work/modules.img" "$@"; }
velk sim create "$work/modules.img" --chips 1x64 --format >/dev/null || fail "sim create"
velk put "$work/song.mp3" / || fail "put"
velk ls -l --tags / >"$work/tags.txt" 2>&1 || fail "the installed velk cannot read tags: $(cat "$work/tags.txt")"
expected="d 0 Music
- 18 song.mp3
$version"

# pkg-config, from the installed velk.pc alone.
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs velk)
libs_at=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=libdir velk)
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -Wall -Werror -o "$work/listing" "$here/player_listing.c" $flags \
    -Wl,-rpath,"$libs_at" || fail "cannot build against the installed library"
out=$(cd "$work" && ./listing pc.img song.mp3) || fail "the pkg-config program failed: $out"
[ "$out" = "$expected" ] || fail "the pkg-config program printed: $out"

# find_package(velk).
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >"$work/consumer.log" 2>&1 || fail "find_package: $(cat "$work/consumer.log")"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || fail "build: $(cat "$work/consumer.log")"
out=$(cd "$work" && ./consumer/player_listing cmake.img song.mp3) || fail "the CMake program failed"
[ "$out" = "$expected" ] || fail "the CMake program printed: $out"

# DESTDIR: everything below it, and velk.pc names the prefix without it.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/velk >/dev/null
[ -x "$work/stage/opt/velk/bin/velk" ] || fail "DESTDIR was not honoured"
pc=$(find "$work/stage" -name velk.pc)
grep -qx 'prefix=/opt/velk' "$pc" || fail "velk.pc under DESTDIR: $(head -1 "$pc")"
echo "install_test: installed, built against and ran velk $version"
