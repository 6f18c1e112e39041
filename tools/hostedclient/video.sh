# The video part of a session (source after session.sh): during a call the call
# server's side sends a moving test picture, the hosted client places its video
# areas, and the resulting windows of qzc are printed with the remote picture.
# qzc's window layer writes its windows to $TOLQ_WINDOWS_STATE (set by
# session_start) and their last pictures beside it.

video_session_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# With an X display, qzc's windows are real X windows: the VDI client's session
# window is played by tools/sessionwindow, and xwininfo shows the tree.
video_session_window_start() {
  local build=$1
  [ -n "${DISPLAY:-}" ] || return 0
  mkdir -p "$SESSION"
  mkfifo "$SESSION/sessionwindow.in"
  "$build/tools/sessionwindow/sessionwindow" --class CtxICADisp --size 1280x720 \
    < "$SESSION/sessionwindow.in" > "$SESSION/sessionwindow.out" 2>&1 &
  session_pids+=($!)
  exec 9> "$SESSION/sessionwindow.in"
  VIDEO_SESSION_XID=$(for _ in $(seq $((SESSION_WAIT * 10))); do
    sed -n 's/^WINDOW //p' "$SESSION/sessionwindow.out" | grep . && break; sleep 0.1; done)
  [ -n "$VIDEO_SESSION_XID" ] || session_fail "the session window did not appear"
  echo "session window $VIDEO_SESSION_XID on display $DISPLAY"
}

video_print_x11_tree() {
  [ -n "${VIDEO_SESSION_XID:-}" ] || return 0
  echo "the X windows under the session window:"
  xwininfo -tree -id "$VIDEO_SESSION_XID" | grep -E 'children|Video|Preview' | sed 's/^ */  /'
}

# video_window_line TITLE: the state line of qzc's window with that title.
video_window_line() {
  grep -F "\"$1\" class=" "$TOLQ_WINDOWS_STATE" 2>/dev/null | tail -n 1
}

# video_expect TITLE FRAGMENT: waits until the window's line has FRAGMENT.
video_expect() {
  for _ in $(seq $((SESSION_WAIT * 10))); do
    video_window_line "$1" | grep -q -F -- "$2" && return 0
    sleep 0.1
  done
  session_fail "qzc's window \"$1\" did not become: $2 (now: $(video_window_line "$1"))"
}

video_print_windows() {
  sed 's/^/  /' "$TOLQ_WINDOWS_STATE"
}

# video_during_call CALL: pictures on, the hosted window placed and moved.
video_during_call() {
  local call=$1
  client farend video "$call" 1 640 480 15 0
  expect_client "farend: video $call 1 640 480 15 0 -> OK" > /dev/null
  client video origin 0 0
  client video place R1 100 50 480 270
  client video place P1 600 50 160 120
  video_expect "Remote Video" "rect=100,50 480x270 visible=1 region=0,0-480,270"
  video_expect "Local Video" "rect=600,50 160x120 visible=1"
  echo "qzc's windows ($(grep -c . "$TOLQ_WINDOWS_STATE") of them):"
  video_print_windows
  # The hosted window moves; a dialog covers its lower right part.
  client video place R1 140 90 480 270 140 90 620 230 140 230 400 360
  video_expect "Remote Video" "rect=140,90 480x270 visible=1 region=0,0-480,140;0,140-260,270"
  echo "after the move:"
  video_print_windows
  video_print_x11_tree
  local handle picture
  handle=$(video_window_line "Remote Video" | awk '{print $2}')
  picture="$TOLQ_WINDOWS_STATE.$handle.ppm"
  for _ in $(seq $((SESSION_WAIT * 10))); do [ -s "$picture" ] && break; sleep 0.1; done
  [ -s "$picture" ] || session_fail "the remote window shows no picture"
  sleep 1.2  # a picture drawn at the new size
  echo "the remote window's picture (640x480 test picture in 480x270: bars left and right):"
  python3 "$video_session_top/tools/sessionwindow/showpicture.py" "$picture" 60
  # The option preview shows the camera's picture through a preview sink of its own.
  client video place O1 700 380 320 240
  video_expect "Option Preview" "rect=700,380 320x240 visible=1"
  local preview
  preview="$TOLQ_WINDOWS_STATE.$(video_window_line "Option Preview" | awk '{print $2}').ppm"
  for _ in $(seq $((SESSION_WAIT * 10))); do [ -s "$preview" ] && break; sleep 0.1; done
  [ -s "$preview" ] || session_fail "the option preview shows no picture"
  echo "the option preview's picture (the camera's):"
  python3 "$video_session_top/tools/sessionwindow/showpicture.py" "$preview" 32
  if [ -n "${VIDEO_SESSION_XID:-}" ]; then
    local xid
    xid=$(video_window_line "Remote Video" | sed -n 's/.* x11=0x0*\([0-9A-Fa-f]*\).*/0x\1/p')
    xwd -silent -id "$xid" -out "$SESSION/remote.xwd" || session_fail "no screenshot of the remote window"
    echo "a screenshot of the X window $xid (with its shape: the lower right corner is cut away):"
    python3 "$video_session_top/tools/sessionwindow/showpicture.py" "$SESSION/remote.xwd" 60
  fi
}

# After the call: the remote window is hidden and sized 0 x 0.
video_after_call() {
  video_expect "Remote Video" "0x0 visible=0"
  echo "no call left:"
  video_print_windows
}
