#!/usr/bin/env bash
# Cross-builds libzstd as a static Windows library from Debian's libzstd source package.
# Usage: build-libzstd.sh <work folder>; installs into <work folder>/mingw (include/, lib/).
# Nothing of it is committed; a stamp file makes a second run a no-op.
set -euo pipefail
work=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
prefix="$work/mingw"
stamp="$prefix/.built"
# The revision is pinned: the mirror serves this source, the security revision's only as binaries.
version=1.5.4+dfsg2-5
# The programs only decode, and only patches: long matches into the earlier file, which the
# decoder copies. One Huffman decoder (single-symbol) and one sequence decoder (the one with
# prefetching, for matches far back) are kept of two each: some 60 KB less of every program, and
# a 10 MB program patched in the same few milliseconds. Each function in its own section, so that
# a program keeps only what it calls (the test programs also make patches with this library).
flags="-ffunction-sections -fdata-sections -DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_LONG"
[ "$(cat "$stamp" 2>/dev/null)" = "$version $flags" ] && exit 0
rm -rf "$work/src" "$work/build"
mkdir -p "$work/src"
( cd "$work/src" && apt-get source --download-only -qq "libzstd=$version" >/dev/null 2>&1 \
    && dpkg-source -x --skip-patches libzstd_*.dsc zstd >/dev/null )
# Debian's own patches (build fixes among them); apply them so the source matches the package.
( cd "$work/src/zstd" && if [ -f debian/patches/series ]; then while read -r p; do
    case "$p" in ''|\#*) continue ;; esac
    patch -p1 -s < "debian/patches/$p"
  done < debian/patches/series; fi )

# Only the library: the programs decode on one thread, legacy formats are never read.
cmake -S "$work/src/zstd/build/cmake" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=$flags" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
  -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" --target libzstd_static -j"$(nproc)" >/dev/null
mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/build/lib/libzstd.a" "$prefix/lib/"
cp "$work/src/zstd/lib/zstd.h" "$work/src/zstd/lib/zstd_errors.h" "$work/src/zstd/lib/zdict.h" "$prefix/include/"
echo "$version $flags" > "$stamp"
echo "libzstd cross-built into $prefix"
