#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs three small
# programs against it, through the CMake package and through pkg-config: one
# that includes <velk/hdfs.h>, one written for libhdfs that includes "hdfs.h",
# and one whose own export.h and build_version.h come after the library's
# flags on the include path. The Java classes are installed beside the library.
#   package_test.sh BUILD_DIR SOURCE_DIR [C_FLAGS]
set -euo pipefail
build=$1
src=$2
cflags=${3:-}
tmp=$(mktemp -d /tmp/velk-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# Staged in a DESTDIR as a package build does, then moved: both files must find
# the library where it now is.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/velkclient >/dev/null
mv "$tmp/stage/opt/velkclient" "$tmp/moved"
lib=$(dirname "$(find "$tmp/moved" -name 'libvelkclient.so' | head -1)")
if ! [ -f "$lib/velk-java.jar" ]; then
  echo "velk-java.jar is not installed beside libvelkclient.so in $lib" >&2
  exit 1
fi

cmake -S "$src/tests/product/consumer" -B "$tmp/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$tmp/moved" -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
pc=$(dirname "$(find "$tmp/moved" -name velkclient.pc | head -1)")
for prog in consumer libhdfs_program own_headers_program; do
  [ "$(LD_LIBRARY_PATH=$lib "$tmp/cmake/$prog")" = ok ]
  # shellcheck disable=SC2046,SC2086
  cc $cflags -o "$tmp/pc-$prog" "$src/tests/product/consumer/$prog.c" \
    $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs velkclient) \
    -I"$src/tests/product/consumer/own"
  [ "$(LD_LIBRARY_PATH=$lib "$tmp/pc-$prog")" = ok ]
done
echo "package ok"
