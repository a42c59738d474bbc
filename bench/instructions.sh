#!/bin/bash
# Instructions executed (valgrind --tool=callgrind) for one accepted run of
# the checker against the minimal program, each fed the answer.  With a
# GOAL, fails when the ratio exceeds it.
# usage: instructions.sh CHECKER MINIMAL ANSWER_FILE LABEL [GOAL]
set -euo pipefail
checker=$1 minimal=$2 answer_file=$3 label=$4 goal=${5:-}

count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$answer_file" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p'
}

accepted=$(count "$checker")
baseline=$(count "$minimal")
ratio=$(awk -v a="$accepted" -v b="$baseline" 'BEGIN { printf "%.3f", a / b }')
printf '%s: accepted run %s instructions, minimal program %s, ratio %s%s\n' \
  "$label" "$accepted" "$baseline" "$ratio" "${goal:+ (goal <= $goal)}"
[ -z "$goal" ] || awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r <= g) }'
