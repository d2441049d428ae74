#!/bin/sh
# Installs the Debian packages the build and the tests need, only those missing.
# Usage: scripts/install-deps.sh [base|windows|all]   (default: all)
set -eu

want="${1:-all}"

base="g++ clang cmake make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
libcli11-dev libusb-1.0-0-dev libfuse3-dev fuse3 umockdev libumockdev-dev mtools rsync \
libclang-rt-14-dev clang-format-14 clang-tidy-14 groff-base bash-completion zsh fish dpkg-dev file \
libtag1-dev lame ffmpeg nlohmann-json3-dev libavformat-dev libavcodec-dev libavutil-dev \
libswresample-dev libflac-dev libmp3lame-dev"
windows="mingw-w64 g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64"

case "$want" in
  base) pkgs="$base" ;;
  windows) pkgs="$windows" ;;
  all) pkgs="$base $windows" ;;
  *) echo "usage: $0 [base|windows|all]" >&2; exit 64 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: not root and no sudo; install these packages by hand: $pkgs" >&2
    exit 1
  fi
fi

# wine32 lives in the i386 architecture.
case "$pkgs" in *wine32*)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    need_update=1
  fi ;;
esac

missing=""
for p in $pkgs; do
  case "$p" in wine32) q="wine32:i386" ;; *) q="$p" ;; esac
  if ! dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $q"
  fi
done

[ -z "$missing" ] && exit 0

echo "install-deps: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
