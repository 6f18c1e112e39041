#!/bin/sh
# conf-full-fs.sh MEDIASERVICES: a configuration change saved onto a full file
# system fails with a non-zero exit and leaves the old file byte for byte; once
# there is room, the same change is saved. Runs in a mount namespace of its own
# with a 64 KiB tmpfs (root only; 77 skips).
set -u
tool=$1
if [ "${2:-}" != inside ]; then
    [ "$(id -u)" = 0 ] || { echo "SKIP: a mount namespace needs root"; exit 77; }
    unshare -m --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace here"; exit 77; }
    exec unshare -m --propagation private "$0" "$tool" inside
fi

fail() { echo "FAIL: $*"; exit 1; }

keep=$(mktemp -d) || fail "mktemp"
disk=$keep/disk
trap 'umount "$disk" 2>/dev/null; rm -rf "$keep"' EXIT
mkdir "$disk"
mount -t tmpfs -o size=64k,mode=0700 tmpfs "$disk" || fail "cannot mount a tmpfs"
ini=$disk/service.ini

# Just under one page, so the change needs a second one.
{
    echo "[S]"
    i=1
    while [ $i -le 67 ]; do
        printf 'key%02d = %050d\n' $i 0
        i=$((i + 1))
    done
} > "$ini"
chmod 600 "$ini"
cp "$ini" "$keep/before.ini"
[ "$(wc -c < "$ini")" -lt 4096 ] || fail "the fixture is larger than a page"

dd if=/dev/zero of="$disk/fill" bs=1024 2>/dev/null  # until the file system is full
long=$(printf '%0300d' 7)

out=$("$tool" conf "$ini" set S added "$long" 2>&1)
rc=$?
echo "$out"
[ $rc -ne 0 ] || fail "a save onto a full file system exited 0"
echo "$out" | grep -q "cannot save" || fail "no message about the failed save"
cmp "$keep/before.ini" "$ini" || fail "the old file changed"
left=$(ls -A "$disk" | grep -v -x -e service.ini -e fill)
[ -z "$left" ] || fail "left behind: $left"

rm "$disk/fill"
"$tool" conf "$ini" set S added "$long" || fail "the save failed with room on the disk"
[ "$("$tool" conf "$ini" get S added)" = "$long" ] || fail "the saved value does not read back"
[ "$("$tool" conf "$ini" get S key67)" = "$(printf '%050d' 0)" ] || fail "the last old key was lost"

# A key without a name is refused, not silently dropped.
cp "$ini" "$keep/before.ini"
"$tool" conf "$ini" set S "" v && fail "an empty key name was accepted"
cmp "$keep/before.ini" "$ini" || fail "an empty key name changed the file"

echo "PASS"
