#!/bin/bash
# The recipe every checker is built by (cmake/Checker.cmake) and its strip
# step (cmake/strip_checker.cmake), from the outside: a call of add_checker()
# that names its constants in two ways, or in none, is refused when
# configuring, naming what is wrong; the strip step stops the build on a file
# it cannot strip.  The checkers the recipe makes are the tree's own: every
# other test runs them.
# usage: checker_recipe.sh BEHAVIOUR SOURCE WORK STRIP
set -uo pipefail
behaviours=(
  refuses_a_call_that_names_its_constants_wrongly the_strip_step_stops_on_a_file_it_cannot_strip
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 source_dir=$2 work=$3 strip=$4

# name | the call's arguments after the checker's name | expected message
calls=(
  "an unknown argument|CONSTANTS_FILE c/verdict_constants.inc SOURCES a.cpp|add_checker(probe): unknown arguments SOURCES;a.cpp"
  "an answer with no seed|ANSWER_FILE a.txt CONSTANTS_DIR c|ANSWER_FILE needs SEED_FILE and CONSTANTS_DIR, and no CONSTANTS_FILE"
  "an answer with no folder for its constants|ANSWER_FILE a.txt SEED_FILE s.txt|ANSWER_FILE needs SEED_FILE and CONSTANTS_DIR"
  "an answer and a constants file|ANSWER_FILE a.txt SEED_FILE s.txt CONSTANTS_DIR c CONSTANTS_FILE c/verdict_constants.inc|and no CONSTANTS_FILE"
  "a constants file and a seed|CONSTANTS_FILE c/verdict_constants.inc SEED_FILE s.txt|CONSTANTS_FILE takes no SEED_FILE or CONSTANTS_DIR"
  "a constants file and a folder|CONSTANTS_FILE c/verdict_constants.inc CONSTANTS_DIR c|CONSTANTS_FILE takes no SEED_FILE or CONSTANTS_DIR"
  "no constants|STRIPPED out/checker|needs ANSWER_FILE (with SEED_FILE and CONSTANTS_DIR) or CONSTANTS_FILE"
  "a stripped target without a stripped file|CONSTANTS_FILE c/verdict_constants.inc STRIPPED_TARGET s|STRIPPED_TARGET needs STRIPPED"
)

refuses_a_call_that_names_its_constants_wrongly() {
  local n name arguments expected project refusal
  for n in "${!calls[@]}"; do
    IFS='|' read -r name arguments expected <<<"${calls[$n]}"
    # A project that declares nothing before the call: a refusal must come
    # from the call's own checks.
    project=$PWD/$n
    mkdir -p "$project"
    cat >"$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(recipe_call LANGUAGES NONE)
include([==[$source_dir/cmake/Checker.cmake]==])
add_checker(probe $arguments)
CMAKE
    if cmake -S "$project" -B "$project/build" >"$project.log" 2>&1; then
      fail "$name: configured"
      continue
    fi
    # The error the recipe raised, its lines folded as CMake wraps them: not
    # an error something later raised after a call let through.
    refusal=$(awk '/^CMake Error at .*Checker\.cmake:[0-9]+ \(message\):$/ { on = 1; next }
                   /^Call Stack/ { on = 0 } on' "$project.log" | tr -s ' \n' ' ')
    if ! grep -qF -- "$expected" <<<"$refusal"; then
      fail "$name: the recipe raised no '$expected':"
      cat "$project.log"
    else
      echo "ok   $name"
    fi
  done
}

the_strip_step_stops_on_a_file_it_cannot_strip() {
  printf 'no executable of any format\n' >not_an_executable
  if "$strip" --strip-all -o strip-alone not_an_executable 2>/dev/null; then
    skip_behaviour "$strip strips even a text file"
  fi
  if cmake "-DSTRIP=$strip" -DINPUT=not_an_executable -DOUTPUT=stripped -P "$source_dir/cmake/strip_checker.cmake" \
      >strip.log 2>&1; then
    fail "the strip step went on past a file strip refused: $(cat strip.log)"
    ls -la
  elif [ -e stripped ]; then
    fail "the strip step left a file behind"
  else
    echo "ok   a file strip refuses stops the strip step"
  fi
}

run_behaviour "$work" "$behaviour"
