#!/bin/bash
# An answer full of bytes that CMake, shells, C and YAML treat specially
# survives the build byte for byte: the solver recovers exactly it from the
# checker, stripped and not, both accept it and the solver's second answer,
# and the challenge directory's flag is exactly it.
# usage: special_answer_end_to_end.sh SOURCE WORK [CMAKE_ARGS...]
#   SYSTEM_PYTHON3: a python3 with a YAML parser, for the challenge directory
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
nested_builds "$@"
answer_file=$src/tests/special_answer.txt
build_tree "$src" "$work/build" "-DANSWER=$(<"$answer_file")"
for checker in "$work/build/dist/checker" "$work/build/src/checker"; do
  "$src/tools/package/healthcheck.sh" "$checker" "$work/build/tools/solve" "$answer_file"
done
"${SYSTEM_PYTHON3:-/usr/bin/python3}" "$src/tests/challenge_directory.py" "$work/build/challenge" "$answer_file"
rm -rf "$work"
