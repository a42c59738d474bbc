#!/bin/bash
# Fuzzes the solver for a bounded time from seed files; keeps any crashing
# input in WORK/findings and the whole log in WORK/fuzz.log.
# usage: run_fuzz.sh FUZZER WORK SECONDS SEED...
set -uo pipefail
fuzzer=$1 work=$2 seconds=$3
shift 3
rm -rf "$work/corpus" && mkdir -p "$work/corpus" "$work/seeds" "$work/findings"
cp "$@" "$work/seeds/" || exit 1
"$fuzzer" -max_total_time="$seconds" -max_len=32768 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/findings/" -print_final_stats=1 "$work/corpus" "$work/seeds" \
  >"$work/fuzz.log" 2>&1
status=$?
grep -E '^(stat::number_of_executed_units|stat::peak_rss|==[0-9]+==|SUMMARY|INFO: Seed)|Done [0-9]+ runs' "$work/fuzz.log"
[ $status -eq 0 ] || { echo "the fuzzer failed (status $status); see $work/fuzz.log and $work/findings"; tail -40 "$work/fuzz.log"; }
exit $status
