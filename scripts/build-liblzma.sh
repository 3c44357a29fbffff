#!/usr/bin/env bash
# Cross-builds liblzma as a static Windows library from Debian's xz-utils source package.
# Usage: build-liblzma.sh <work folder>; installs into <work folder>/mingw (include/, lib/).
# Nothing of it is committed; a stamp file makes a second run a no-op.
set -euo pipefail
work=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
prefix="$work/mingw"
stamp="$prefix/.built"
[ -f "$stamp" ] && exit 0

rm -rf "$work/src" "$work/build"
mkdir -p "$work/src"
( cd "$work/src" && apt-get source --download-only -qq xz-utils >/dev/null && dpkg-source -x --skip-patches xz-utils_*.dsc xz >/dev/null )
# Debian's own patches are for its Linux packaging; apply them so the source matches the package.
( cd "$work/src/xz" && if [ -f debian/patches/series ]; then while read -r p; do
    case "$p" in ''|\#*) continue ;; esac
    patch -p1 -s < "debian/patches/$p"
  done < debian/patches/series; fi )

cmake -S "$work/src/xz" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" --target liblzma -j"$(nproc)" >/dev/null
mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/build/liblzma.a" "$prefix/lib/"
cp -r "$work/src/xz/src/liblzma/api/lzma" "$work/src/xz/src/liblzma/api/lzma.h" "$prefix/include/"
touch "$stamp"
echo "liblzma cross-built into $prefix"
