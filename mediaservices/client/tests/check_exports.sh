#!/bin/sh
# The library exports exactly the names in the list: the qmx_ functions and the
# members, data and classes an application may use. Instantiations of the
# standard library that the compiler emits as weak symbols are not ours.
set -e
lib=$1
expected=$2
actual=$(mktemp)
nm -D --defined-only "$lib" | awk '{print $3}' | c++filt \
  | grep -vE '^(_init|_fini)$' \
  | grep -vE '^((void|bool) )?std::|^(typeinfo|typeinfo name|vtable) for std::|^[^(]* std::' \
  | sort -u > "$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exported names differ from $expected" >&2
  rm -f "$actual"
  exit 1
fi
rm -f "$actual"
echo "exports match: $(wc -l < "$expected") names"
