#!/bin/sh
# The library exports exactly the names in the list: the qmx_ functions and the
# members, data and classes an application may use. Weak symbols are inline
# functions and template instantiations the compiler emits (more of them in a
# Debug build); of those only our own classes' vtables and type information count.
set -e
lib=$1
expected=$2
actual=$(mktemp)
nm -D --defined-only "$lib" | awk '{print $2, $3}' | while read -r kind name; do
  plain=$(echo "$name" | c++filt)
  case "$kind" in
    W|V|w|v|u)
      case "$plain" in
        "vtable for "*|"typeinfo for "*|"typeinfo name for "*)
          case "${plain#* for }" in
            *"("*) ;;
            qmx::*|EventHandler|event_attr|DaemonGoneHandler) echo "$plain" ;;
          esac ;;
      esac ;;
    *)
      case "$plain" in _init|_fini) ;; *) echo "$plain" ;; esac ;;
  esac
done | sort -u > "$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exported names differ from $expected" >&2
  rm -f "$actual"
  exit 1
fi
rm -f "$actual"
echo "exports match: $(wc -l < "$expected") names"
