#!/bin/bash
# What this build's unwinder does with what the verdict rule avoids: each
# probe checker is the real one with its rule replaced by a probe whose value
# is zero when evaluated as the standard says.
# usage: probes.sh ANSWER_FILE NAME=CHECKER...
set -uo pipefail
answer_file=$1
shift
seconds=20
line="probes:"
for probe in "$@"; do
  name=${probe%%=*} checker=${probe#*=}
  errors=$(mktemp)
  # A probe that overruns an unchecked stack may leave the run looping.
  output=$(printf '%s\n' "$(cat "$answer_file")" | timeout "$seconds" "$checker" 2>"$errors")
  status=$?
  # What the run time said first, if anything: why it gave up (timeout's
  # own word on a core dump is not).
  said=$(grep -v '^timeout: ' "$errors" | head -n 1 | tr -d '*|' | sed 's/^ *//; s/ *$//')
  rm -f "$errors"
  if [ $status -eq 124 ]; then
    outcome="still running after $seconds s"
  elif [ $status -ge 128 ]; then
    outcome="killed by SIG$(kill -l $((status - 128)))"
  elif [ $status -ne 0 ]; then
    outcome="exits with status $status"
  elif [[ $output == *$'\nyes \n1' ]]; then
    outcome="evaluates it"
  elif [[ $output == *$'\n1' ]]; then
    outcome="a wrong value"
  else
    outcome="no verdict"
  fi
  line+=" $name: $outcome${said:+ (\"$said\")};"
done
echo "${line%;}"
