#!/bin/bash
# Instructions executed (valgrind --tool=callgrind) for one accepted run of
# the checker against the minimal program, each fed the answer.
# usage: instructions.sh CHECKER MINIMAL ANSWER_FILE [LABEL]
set -euo pipefail
checker=$1 minimal=$2 answer_file=$3 label=${4:-checker}
goal=1.10

count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$answer_file" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p'
}

accepted=$(count "$checker")
baseline=$(count "$minimal")
ratio=$(awk -v a="$accepted" -v b="$baseline" 'BEGIN { printf "%.3f", a / b }')
printf '%s: accepted run %s instructions, minimal program %s, ratio %s (goal <= %s)\n' \
  "$label" "$accepted" "$baseline" "$ratio" "$goal"
awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r <= g) }'
