#!/bin/bash
# One row of the unwinder matrix: configure its preset into BUILD, build it,
# run the whole suite (which proves from the file which unwinder release it
# carries), then its benchmark and its probes; their figures go to RESULTS/ROW.
# usage: row.sh SOURCE ROW BUILD RESULTS
set -euo pipefail
src=$1 row=$2 build=$3 results=$4
mkdir -p "$results"
rm -f "$results/$row"
cd "$src"
log=$build.log
run() { "$@" >>"$log" 2>&1 || { tail -n 60 "$log"; echo "FAIL $row: $*"; exit 1; }; }
: >"$log"
run cmake --preset "$row" -B "$build"
run cmake --build "$build"
# Left out: tests whose result does not depend on the unwinder (refusals made
# before anything is built, the three build tools, a larger variants set);
# the default presets run them.
run ctest --test-dir "$build" --output-on-failure -j 4 --no-tests=error \
  -E '^(configure_refusal|every_generator_builds|variants_fifty_teams)$'

bench=$(cmake --build "$build" --target bench 2>&1 | grep -E '^[a-z]+: accepted run') ||
  { echo "FAIL $row: the benchmark"; exit 1; }
probes=$(cmake --build "$build" --target probes 2>&1 | grep '^probes:') || { echo "FAIL $row: the probes"; exit 1; }
tests=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
# accepted instructions | minimal program | ratio | nop | deep | tests
accepted=$(sed -E 's/.*accepted run ([0-9]+) instructions.*/\1/' <<<"$bench")
minimal=$(sed -E 's/.*minimal program ([0-9]+),.*/\1/' <<<"$bench")
ratio=$(sed -E 's/.*ratio ([0-9.]+).*/\1/' <<<"$bench")
nop=$(sed -E 's/.*nop: ([^;]*);.*/\1/' <<<"$probes")
deep=$(sed -E 's/.*deep: (.*)$/\1/' <<<"$probes")
echo "$accepted|$minimal|$ratio|$nop|$deep|$tests" >"$results/$row"
echo "$row: $tests; $bench; $probes"
