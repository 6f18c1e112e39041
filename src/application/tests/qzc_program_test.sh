#!/bin/sh
# Drives the real qzc program: informational options, log file, flush trigger,
# crash dump. Usage: qzc_program_test.sh <path of qzc>
set -u
qzc=$1
work=$(mktemp -d /tmp/qzc-program-XXXXXX)
. "$(dirname "$0")/../../../tools/toolsupport/children.sh"
pids=
cleanup() {
  for p in $pids; do stop_children -KILL "$p"; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export LOCALAPPDATA="$work/local" APPDATA="$work/roaming" TOLQ_REGISTRY_ROOT="$work/registry"
unset CANTLOW_ECHO
mkdir -p "$LOCALAPPDATA" "$work/run"
cd "$work/run"
ulimit -c 0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect <expected text (printf format)> <args...>: exact standard output, exit 0.
expect() {
  expected=$1; shift
  printf "$expected" > "$work/expected"
  "$qzc" "$@" > "$work/actual" 2>/dev/null
  rc=$?
  [ $rc -eq 0 ] || fail "qzc $* exited with $rc"
  cmp -s "$work/expected" "$work/actual" || { fail "qzc $* printed:"; cat "$work/actual"; }
}

help='Norvel Torlix\n-h -> Displays this help message.\n-v -> Displays version information.\n-c -> Turn core dumping on or off [requires administrative permsissions].\n-l -> Turn logging on or off, this requires QZC to be restarted [requires administrative permsissions].\n-a -> Specify TFTP address to register with.\n-d -> Specify device name to register with.\n-m -> Disable Skarn.\n-t -> Use the text based UI.\nExample; %s - starts qzc in text mode with device QZCdevname from the TFTP server 10.0.0.1,\n%s- turns logging on in qzc.\n'
help=$(printf "$help" "'qzc -a 10.0.0.1 -d QZCdevname -t'" "'sudo qzc -l on'" | sed 's/%/%%/g')
help="$help\n"
version='Norvel Torlix\n11.0.0:215879:11016:\n'
invalid='Invalid arguments, please pass either on or off to the application i.e. "qzc -l on".\n'
stopping='Automatically stopping any running instances of Norvel Torlix.\n'
core='This parameter is not supported on Windows\n'

for opt in -h -help --help '/?'; do expect "$help" "$opt"; done
expect "$help" -v -h
expect "$help" -h -v
for opt in -v -verison --version; do expect "$version" "$opt"; done
for opt in -c --c -coredump --coredump; do expect "$core" "$opt"; done
expect "$invalid" -l x
expect "$invalid" -l
expect "$invalid" --logging ""
expect "" -l on
[ -d "$LOCALAPPDATA/Norvel/Orvaine/Virtualisation" ] || fail "-l on did not create the folder"
expect "$stopping" -logging off
(cd "$LOCALAPPDATA/Norvel/Orvaine/Virtualisation" &&
  expect "Cannot delete logs while located in directory $LOCALAPPDATA/Norvel/Orvaine/Virtualisation, please leave this directory and run the command again." -l off)
[ -e "$LOCALAPPDATA/Norvel/Tolq/qzc.log" ] && fail "informational options must not open the log"

tolq="$LOCALAPPDATA/Norvel/Tolq"
log="$tolq/qzc.log"
wait_for() {  # wait_for <seconds> <shell test>
  n=0
  while [ $n -lt $(($1 * 10)) ]; do
    eval "$2" && return 0
    sleep 0.1; n=$((n + 1))
  done
  return 1
}

# Normal start ("-version" is no option), registration address from norvel.conf.
printf '[vosk]\nip = 10.0.0.1 , 10.0.0.2\n' > norvel.conf
CANTLOW_LEVEL=5 "$qzc" -version > "$work/out1" 2>&1 &
pid=$!; pids="$pids $pid"
wait_for 20 'grep -q "Created videoWindow" "$work/out1"' || fail "qzc did not create its video window"
grep -q "Create videoWindow" "$work/out1" || fail "missing 'Create videoWindow'"
# The log is written as qzc runs, without any flush.
wait_for 30 'grep -q "Starting main loop" "$log"' || fail "log lacks 'Starting main loop' while qzc runs, unflushed"
: > "$tolq/flush_qzc_logs"
wait_for 10 '[ ! -e "$tolq/flush_qzc_logs" ]' || fail "the flush trigger was not removed"
grep -q "Flush logs file detected" "$log" || fail "the flush trigger's entry is not in the log after the flush"
head -n 2 "$log" | sed -n 1p | grep -q -- '- \*------------------------------------------------------\*$' || fail "first log line is not the banner"
head -n 2 "$log" | sed -n 2p | grep -q -- '- Logging Started for Norvel Tolq$' || fail "second log line is not the banner"
for line in "Product Version: 11.0.0" "SVN version: 215879" "Build Version: 11016" \
            "VOSK IP Address: 10.0.0.1,10.0.0.2"; do
  grep -q -- "$line" "$log" || fail "log lacks '$line'"
done
kill -KILL $pid; wait $pid 2>/dev/null

# A call server that takes the connection and never answers: registration waits
# in the background; the main loop starts at once.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
time.sleep(120)' > "$work/silent.port" &
silent=$!; pids="$pids $silent"
wait_for 10 '[ -s "$work/silent.port" ]' || fail "the silent call server did not start"
printf '[vosk]\nip = 127.0.0.1\n' > norvel.conf
rm -f "$log"
MORROW_CONFIG_PORT=$(cat "$work/silent.port") "$qzc" > "$work/out4" 2>&1 &
pid=$!; pids="$pids $pid"
# The silent server never answers: a main loop that waited for it would never start.
wait_for 30 'grep -q "Created videoWindow" "$work/out4"' || fail "the main loop waited for the silent call server"
wait_for 30 'grep -q "Starting main loop" "$log"' || fail "the log lacks 'Starting main loop' while the call server is silent"
kill -KILL $pid; wait $pid 2>/dev/null
kill -KILL $silent; wait $silent 2>/dev/null
rm -f norvel.conf

# SIGTERM right after start: what was logged so far is on disk when qzc has ended,
# and the signal still ends it.
rm -f "$log"
"$qzc" > "$work/out3" 2>&1 &
pid=$!; pids="$pids $pid"
wait_for 20 'grep -q "Created videoWindow" "$work/out3"' || fail "third qzc did not start"
kill -TERM $pid
wait $pid
rc=$?
[ $rc -eq 143 ] || fail "qzc ended with $rc after SIGTERM, expected the signal's default action"
grep -q -- "Logging Started for Norvel Tolq" "$log" || fail "the banner was lost at SIGTERM"
grep -q -- "Product Version: 11.0.0" "$log" || fail "the version lines were lost at SIGTERM"
grep -q -- "Stopping on signal 15 (SIGTERM)" "$log" || fail "the stop entry was lost at SIGTERM"

# A folder named like the trigger is left alone; a fatal signal leaves a dump.
mkdir "$tolq/flush_qzc_logs"
"$qzc" > "$work/out2" 2>&1 &
pid=$!; pids="$pids $pid"
wait_for 20 'grep -q "Created videoWindow" "$work/out2"' || fail "second qzc did not start"
sleep 2
[ -d "$tolq/flush_qzc_logs" ] || fail "a folder named flush_qzc_logs was removed"
rm -f "$tolq"/qzc_*.dmp
kill -SEGV $pid
wait $pid
rc=$?
[ $rc -eq 139 ] || fail "qzc ended with $rc after SIGSEGV, expected the signal's default action"
dump=$(ls "$tolq" | grep -E '^qzc_[0-9]{8}-[0-9]{6}\.dmp$' | head -n 1)
if [ -z "$dump" ]; then
  fail "no crash dump in $tolq: $(ls "$tolq")"
else
  grep -q "signal: 11 (SIGSEGV)" "$tolq/$dump" || fail "dump lacks the signal"
  grep -q "backtrace:" "$tolq/$dump" || fail "dump lacks the backtrace"
fi

[ $failures -eq 0 ] && echo "qzc program: all checks passed"
exit $failures
