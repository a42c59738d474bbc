#!/bin/bash
# Instructions executed (valgrind --tool=callgrind) by one run of the solver
# on a stripped checker, against readelf printing every frame of the same
# file.  Fails when the ratio exceeds GOAL.
# usage: solver.sh SOLVE CHECKER GOAL
set -euo pipefail
solve=$1 checker=$2 goal=$3

count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p'
}

solver=$(count "$solve" "$checker")
readelf=$(count readelf --debug-dump=frames "$checker")
ratio=$(awk -v a="$solver" -v b="$readelf" 'BEGIN { printf "%.3f", a / b }')
printf 'solve: %s instructions, readelf --debug-dump=frames %s, ratio %s (goal <= %s)\n' \
  "$solver" "$readelf" "$ratio" "$goal"
awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r <= g) }'
