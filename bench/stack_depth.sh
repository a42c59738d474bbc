#!/bin/bash
# The deepest expression stack this build's unwinder evaluates: a bisection
# between LOW and HIGH entries (2 and 1024 unless given) over the probe
# checker whose depth is read from a file, rebuilt for each depth it tries
# (gen_probe_rule, verdict.S assembled again, one link).  It assumes that
# what fails at one depth fails deeper too.
# usage: stack_depth.sh BUILD [LOW HIGH]
#   CONFIG: the configuration probed in a tree of a multi-config generator
# Prints one line: "stack depth: N evaluated, N+1 OUTCOME", or "stack depth:
# every depth from LOW to HIGH evaluated", or "stack depth: LOW OUTCOME".
set -euo pipefail
build=$1 low=${2:-2} high=${3:-1024}
here=$(cd "$(dirname "$0")" && pwd)
# cmake, config, answer_file, depth_file and checker, as this build tree
# (and configuration) has them.
source "$build/bench/stack_depth${CONFIG:+-$CONFIG}.env"

# What the probe checker N entries deep does, as probes.sh says it.
outcome_at() {
  echo "$1" >"$depth_file"
  if ! build_log=$("$cmake" --build "$build" ${config:+--config "$config"} --target probe_depth 2>&1); then
    echo "$build_log" >&2
    echo "stack_depth.sh: cannot build the probe checker $1 entries deep" >&2
    exit 1
  fi
  "$here/probes.sh" "$answer_file" "deep=$checker" | sed 's/^probes: deep: //'
}

first=$(outcome_at "$low")
if [ "$first" != "evaluates it" ]; then
  echo "stack depth: $low $first"
  exit 0
fi
last=$(outcome_at "$high")
if [ "$last" = "evaluates it" ]; then
  echo "stack depth: every depth from $low to $high evaluated"
  exit 0
fi
# Evaluated at low, not at high.
while [ $((high - low)) -gt 1 ]; do
  middle=$(((low + high) / 2))
  outcome=$(outcome_at "$middle")
  if [ "$outcome" = "evaluates it" ]; then
    low=$middle
  else
    high=$middle last=$outcome
  fi
done
echo "stack depth: $low evaluated, $high $last"
