#!/bin/bash
# One row of the unwinder matrix: configure its preset into BUILD, build it,
# run the suite's unwinder-dependent tests (which prove from the file which
# unwinder release it carries), then its benchmark, its probes and the
# deepest expression stack its unwinder evaluates; their figures go to
# RESULTS/ROW.
# usage: row.sh SOURCE ROW RESULTS BUILD [SHARED_PRESET]
# With SHARED_PRESET, BUILD is that test preset's tree, whose toolchain and
# unwinder must be the row's: the row takes its build and its whole suite's
# results from there (running that preset's workflow when they are missing or
# older than the build) instead of making its own.
set -euo pipefail
src=$1 row=$2 results=$3 build=$4 shared=${5:-}
mkdir -p "$results"
rm -f "$results/$row"
cd "$src"
log=$results/$row.log
run() { "$@" >>"$log" 2>&1 || { tail -n 60 "$log"; echo "FAIL $row: $*"; exit 1; }; }
: >"$log"

if [ -n "$shared" ]; then
  here=$(dirname "$(realpath "$0")")
  [ -f "$build/CMakeCache.txt" ] || run cmake --workflow --preset "$shared"
  why=$("$here/shared_tree.sh" differs "$src" "$row" "$build") ||
    { echo "FAIL $row: the $shared preset's tree $build is not the row's: $why"; exit 1; }
  run cmake --build "$build"
  # The tests the preset's own run picks: its filter may leave some out.
  # Listed with a JUnit file of its own, not the preset's, which is the
  # record of the suite's run read next.
  selected=$(ctest --preset "$shared" -N --output-junit "$results/$row.listed.xml" 2>>"$log" |
             sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
  rm -f "$results/$row.listed.xml"
  [ -n "$selected" ] || { echo "FAIL $row: ctest --preset $shared lists no tests"; exit 1; }
  "$here/shared_tree.sh" suite-passed "$build" "$selected" >>"$log" 2>&1 || run cmake --workflow --preset "$shared"
  echo "sharing the $shared preset's tree $build and its suite" >>"$log"
else
  run cmake --preset "$row" -B "$build"
  run cmake --build "$build"
  # Left out: the tests labelled unwinder-independent, which the presets run.
  run ctest --test-dir "$build" --output-on-failure -j 4 --no-tests=error -LE unwinder-independent
fi

bench=$(cmake --build "$build" --target bench 2>&1 | grep -E '^[a-z]+: accepted run') ||
  { echo "FAIL $row: the benchmark"; exit 1; }
probes=$(cmake --build "$build" --target probes 2>&1 | grep '^probes:') || { echo "FAIL $row: the probes"; exit 1; }
depth=$(bench/stack_depth.sh "$build" 2>>"$log") || { echo "FAIL $row: the stack depth"; exit 1; }
tests=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
# What the probes line "probes: nop: ...; deep N: ...; deep N+1: ..." says of one probe.
outcome_of() { sed -E "s/^probes: (.*; )?$1: ([^;]*)(;.*)?\$/\\2/" <<<"$probes"; }
# accepted instructions | minimal program | ratio | nop | N, the generator's
# deepest stack | deep N | deep N+1 | deepest stack evaluated | tests
accepted=$(sed -E 's/.*accepted run ([0-9]+) instructions.*/\1/' <<<"$bench")
minimal=$(sed -E 's/.*minimal program ([0-9]+),.*/\1/' <<<"$bench")
ratio=$(sed -E 's/.*ratio ([0-9.]+).*/\1/' <<<"$bench")
limit=$(sed -E 's/.*; deep ([0-9]+): .*; deep [0-9]+: .*/\1/' <<<"$probes")
echo "$accepted|$minimal|$ratio|$(outcome_of nop)|$limit|$(outcome_of "deep $limit")|$(outcome_of "deep $((limit + 1))")|${depth#stack depth: }|$tests" >"$results/$row"
echo "$row: $tests; $bench; $probes; $depth"
