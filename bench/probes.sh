#!/bin/bash
# What this build's unwinder does with what the verdict rule avoids: each
# probe checker is the real one with its rule replaced by a probe whose value
# is zero when evaluated as the standard says.
# usage: probes.sh ANSWER_FILE NAME=CHECKER...
set -uo pipefail
answer_file=$1
shift
line="probes:"
for probe in "$@"; do
  name=${probe%%=*} checker=${probe#*=}
  errors=$(mktemp)
  output=$(printf '%s\n' "$(cat "$answer_file")" | "$checker" 2>"$errors")
  status=$?
  # What the run time said first, if anything: why it gave up.
  said=$(head -n 1 "$errors" | tr -d '*|' | sed 's/^ *//; s/ *$//')
  rm -f "$errors"
  if [ $status -ge 128 ]; then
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
