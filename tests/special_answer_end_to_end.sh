#!/bin/bash
# An answer full of bytes that CMake, shells and C treat specially survives
# the build byte for byte: the solver recovers exactly it from the checker,
# stripped and not, and both accept it and the solver's second answer.
# usage: special_answer_end_to_end.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
src=$1 work=$2
shift 2
BUILD_TREE_ARGS=("$@")
answer_file=$src/tests/special_answer.txt
rm -rf "$work" && mkdir -p "$work"
build_tree "$src" "$work/build" "-DANSWER=$(<"$answer_file")"
for checker in "$work/build/dist/checker" "$work/build/src/checker"; do
  "$src/tools/healthcheck.sh" "$checker" "$work/build/tools/solve" "$answer_file"
done
rm -rf "$work"
