#!/bin/bash
# gdb evaluates the verdict rule as the unwinder does: stopped in __cxa_throw,
# two frames up (in check_answer) r12 is the rule's sum, zero for the answer.
# usage: gdb_rule.sh CHECKER ANSWER_FILE
set -euo pipefail
checker=$1
answer=$(<"$2")
input=$(mktemp)
trap 'rm -f "$input"' EXIT

r12_for() {
  printf '%s\n' "$1" >"$input"
  gdb -nx -batch -ex 'break __cxa_throw' -ex "run <$input >/dev/null" -ex 'up 2' \
      -ex 'printf "r12=%lu\n", $r12' "$checker" 2>&1 | sed -n 's/^r12=//p'
}

other=A
[ "${answer:20:1}" = A ] && other=B
accepted=$(r12_for "$answer")
changed=$(r12_for "${answer:0:20}${other}${answer:21}")
echo "r12 for the answer: $accepted; with body byte 20 changed: $changed"
[ "$accepted" = 0 ] && [ -n "$changed" ] && [ "$changed" != 0 ]
