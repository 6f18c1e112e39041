#!/bin/sh
# The other process of a notification: "write FILE VALUE DELAY_MS" writes the
# value after the delay; "wait FILE VALUE" waits (up to 10 s) until the file
# holds exactly the value and exits 0, else 1.
set -e
case "$1" in
  write)
    sleep "$(awk "BEGIN { print $4 / 1000 }")"
    printf '%s' "$3" > "$2.tmp"
    mv "$2.tmp" "$2" ;;
  wait)
    i=0
    while [ $i -lt 1000 ]; do
      if [ -f "$2" ] && [ "$(cat "$2"; printf x)" = "$3x" ]; then exit 0; fi
      sleep 0.01
      i=$((i + 1))
    done
    exit 1 ;;
esac
