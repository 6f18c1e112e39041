#!/usr/bin/env bash
# Video end to end with the real processes: during a call the hosted client places
# its video areas, qzc's windows follow and the remote window shows the call's
# picture with its bars. With "x11" the windows are real X windows on an Xvfb
# started here, under the session-window stand-in.
#   video.sh BUILD_DIR memory|x11      (inside a network namespace of its own)
set -euo pipefail
build=$1
backend=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../session.sh"
source "$here/../video.sh"
xvfb_pid=
cleanup() {
  session_stop
  [ -z "$xvfb_pid" ] || { stop_children "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; }
  [ -z "${xdir:-}" ] || rm -rf "$xdir"
}
trap cleanup EXIT

if [ "$backend" = x11 ]; then
  xdir=$(mktemp -d /tmp/tolq-video-x-XXXXXX)
  exec 3> "$xdir/display"
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp > "$xdir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq $((SESSION_WAIT * 10))); do [ -s "$xdir/display" ] && break; sleep 0.1; done
  exec 3>&-
  [ -s "$xdir/display" ] || { cat "$xdir/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n 1 "$xdir/display")" TOLQ_WINDOWS=x11
else
  unset DISPLAY
  export TOLQ_WINDOWS=memory
fi

session_start "$build" --line 2345
video_session_window_start "$build"
channel_up
client auth "$DEVICE" 127.0.0.1
expect_client "status: VOSK_CONNECTED deviceName: \"$DEVICE\" directoryNumber: \"2345\""
client farend incoming 5001 Alice
expect_client "farend: incoming 5001 Alice -> OK 1"
client answer
expect_client "cti: answer 1 -> OK"
client calls
expect_client "cti: CALLS 1:CONNECTED"

# Before any placement the windows exist, hidden and without size.
video_expect "Remote Video" "rect=0,0 0x0 visible=0"
video_during_call 1
if [ "$backend" = x11 ]; then
  video_window_line "Remote Video" | grep -q 'parent="CtxICADisp"' || session_fail "not under the session window"
  tree=$(xwininfo -tree -id "$VIDEO_SESSION_XID")
  grep -q '"Remote Video": ("QZC Video Window" "QZC Video Window")  480x270+140+90' <<< "$tree" ||
    session_fail "xwininfo does not show the placed remote window: $tree"
else
  video_window_line "Remote Video" | grep -q 'parent="#32769"' || session_fail "not under the desktop"
fi

# The remote picture: bars left and right of the 4:3 picture in the 16:9 area,
# colour bars inside. Rows of the picture file: P6, size, 255, then pixels.
handle=$(video_window_line "Remote Video" | awk '{print $2}')
python3 - "$TOLQ_WINDOWS_STATE.$handle.ppm" <<'PY' || session_fail "the remote picture is not the test picture with its bars"
import sys
data = open(sys.argv[1], 'rb').read()
parts = data.split(maxsplit=4)
w, h, px = int(parts[1]), int(parts[2]), parts[4]
def at(x, y):
    i = (y * w + x) * 3
    return px[i], px[i + 1], px[i + 2]
assert (w, h) == (480, 270), (w, h)
# 640x480 in 480x270: 360x270 at (60, 0); bars of 60 on both sides.
assert at(10, 100) == (0, 0, 0) and at(470, 100) == (0, 0, 0), (at(10, 100), at(470, 100))
r, g, b = at(60 + 360 * 3 // 14, 40)   # second bar: yellow
assert r > 180 and g > 180 and b < 80, (r, g, b)
r, g, b = at(60 + 360 * 13 // 14, 40)  # last bar: blue
assert b > 180 and r < 80 and g < 80, (r, g, b)
PY

# The hosted client hides the remote area; the call ends and the window stays hidden.
client video hide R1
video_expect "Remote Video" "visible=0 region=none"
client end
expect_client "cti: end 1 -> OK"
video_after_call
echo "video $backend: passed"
