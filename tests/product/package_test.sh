#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small
# program against it twice: through the CMake package and through pkg-config.
#   package_test.sh BUILD_DIR SOURCE_DIR [C_FLAGS]
set -euo pipefail
build=$1
src=$2
cflags=${3:-}
tmp=$(mktemp -d /tmp/velk-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
# Moved after installing: both files must find the library where it now is.
mv "$tmp/prefix" "$tmp/moved"
lib=$(dirname "$(find "$tmp/moved" -name 'libvelkclient.so' | head -1)")

cmake -S "$src/tests/product/consumer" -B "$tmp/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$tmp/moved" -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
[ "$(LD_LIBRARY_PATH=$lib "$tmp/cmake/consumer")" = ok ]

pc=$(dirname "$(find "$tmp/moved" -name velkclient.pc | head -1)")
# shellcheck disable=SC2046,SC2086
cc $cflags -o "$tmp/pc-consumer" "$src/tests/product/consumer/consumer.c" \
  $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs velkclient)
[ "$(LD_LIBRARY_PATH=$lib "$tmp/pc-consumer")" = ok ]
echo "package ok"
