#!/bin/sh
# A packager's build without tests: the tree must configure with -DTOLQ_TESTS=OFF
# (every test target and its properties sit behind TOLQ_TESTS) and define no tests.
#   configure-without-tests.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -eu
dir=$(mktemp -d /tmp/tolq-notests-XXXXXX)
trap 'rm -rf "$dir"' EXIT
if ! cmake -S "$1" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" -DTOLQ_TESTS=OFF \
     > "$dir/configure.log" 2>&1; then
  grep -A6 "CMake Error" "$dir/configure.log" >&2 || tail -n 40 "$dir/configure.log" >&2
  echo "FAIL: the tree does not configure with TOLQ_TESTS=OFF" >&2
  exit 1
fi
if [ -f "$dir/CTestTestfile.cmake" ] && grep -rq "add_test" "$dir" --include=CTestTestfile.cmake; then
  echo "FAIL: tests defined with TOLQ_TESTS=OFF:" >&2
  grep -rh "add_test" "$dir" --include=CTestTestfile.cmake | head -n 10 >&2
  exit 1
fi
echo PASS
