#!/bin/bash
# The plugin end to end on CTFd's production shape, once in team mode (with
# the screenshot) and once in user mode, each on a shape of its own in
# OUT/teams and OUT/users; whatever happens, everything started is stopped
# by its PID.  Usage: run.sh OUT CTFD_T PLUGIN SOLVE [PLAIN_CHECKER]
set -uo pipefail
out=$1 T=$2 plugin=$3 solve=$4 plain=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
current=
trap '[ -z "$current" ] || bash "$here/shape.sh" stop "$current"' EXIT
trap 'exit 130' INT TERM
status=0
for mode in teams users; do
  current=$out/$mode
  CTFD_T=$T PLUGIN=$plugin MODE=$mode CALLS=1 bash "$here/shape.sh" start "$current" \
    || { echo "run.sh: the production shape did not start ($mode mode)"; exit 1; }
  shot=; [ "$mode" = teams ] && shot=--shot
  /usr/bin/python3 "$here/e2e.py" --run "$current" --shape "$here/shape.sh" --solve "$solve" \
    --challenge "$(dirname "$plugin")/challenge/challenge.yml" \
    ${plain:+--plain "$plain"} $shot --shots "$here/../../../docs/images" || status=1
  bash "$here/shape.sh" stop "$current"
  current=
done
exit $status
