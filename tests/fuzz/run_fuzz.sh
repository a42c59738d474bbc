#!/bin/bash
# Fuzzes the solver for a bounded time from seed files; keeps any crashing
# input in WORK/findings.
# usage: run_fuzz.sh FUZZER WORK SECONDS SEED...
set -euo pipefail
fuzzer=$1 work=$2 seconds=$3
shift 3
rm -rf "$work/corpus" && mkdir -p "$work/corpus" "$work/seeds" "$work/findings"
cp "$@" "$work/seeds/"
"$fuzzer" -max_total_time="$seconds" -max_len=32768 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/findings/" -print_final_stats=1 "$work/corpus" "$work/seeds" 2>&1 |
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss|==[0-9]+==|SUMMARY|INFO: Seed)|Done [0-9]+ runs' || true
exit "${PIPESTATUS[0]}"
