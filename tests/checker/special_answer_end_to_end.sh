#!/bin/bash
# An answer full of bytes that CMake, shells, C and YAML treat specially
# survives the build byte for byte: the solver recovers exactly it from the
# checker, stripped and not, both accept it and the solver's second answer,
# and the challenge directory's flag is exactly it.  One behaviour per run.
# usage: special_answer_end_to_end.sh BEHAVIOUR SOURCE WORK [CMAKE_ARGS...]
#   BEHAVIOUR: setup (the build for that answer, WORK/shared/build),
#   cleanup, or one of the behaviours below
#   SYSTEM_PYTHON3: a python3 with a YAML parser, for the challenge directory
set -euo pipefail
behaviours=(
  stripped_checker_proves_it unstripped_checker_proves_it challenge_directory_holds_it
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
source "$(dirname "$0")/../support/build_tree.sh"
behaviour=$1
shift
nested_build_args "$@"
answer_file=$src/tests/checker/special_answer.txt
build=$work/shared/build

# healthcheck CHECKER: the package's proof of CHECKER for the answer.
healthcheck() {
  "$src/tools/package/healthcheck.sh" "$1" "$build/tools/solve" "$answer_file" || fail "the proof of $1"
}

stripped_checker_proves_it() { healthcheck "$build/dist/checker"; }
unstripped_checker_proves_it() { healthcheck "$build/src/checker"; }
challenge_directory_holds_it() {
  "${SYSTEM_PYTHON3:-/usr/bin/python3}" "$src/tests/package/challenge_directory.py" "$build/challenge" "$answer_file" ||
    fail "the challenge directory"
}

case $behaviour in
  setup)
    rm -rf "$work"
    build_tree "$src" "$build" "-DANSWER=$(<"$answer_file")" ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
