#!/bin/sh
# fuzz-run.sh <fuzzer> <seed corpus> <work corpus> <seconds>
# Replays the seeds and what earlier runs found, then fuzzes for a few seconds
# (with the dictionary fuzz.dict beside the seed folder, when there is one).
set -e
bin=$1; seeds=$2; work=$3; secs=$4
mkdir -p "$work" "$seeds"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A target may keep a dictionary beside its seeds.
dict=$(dirname "$seeds")/fuzz.dict
if [ -f "$dict" ]; then set -- -dict="$dict"; else set --; fi
# Progress lines stay out, so that a failure's report heads what the run printed;
# the seed is printed to replay it.
seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
echo "fuzz seed $seed"
exec "$bin" -seed="$seed" -verbosity=0 -print_funcs=0 -artifact_prefix="$work/../" -max_total_time="$secs" -timeout=20 \
     -rss_limit_mb=2048 -print_final_stats=0 "$@" "$work" "$seeds"
