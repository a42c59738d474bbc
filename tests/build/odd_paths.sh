#!/bin/bash
# Source and build folders whose paths hold a space, `$`, quotes and
# non-ASCII letters configure, build, pack and prove the player's package,
# and the checker's behaviour tests pass in them, with Ninja and with Unix
# Makefiles.  The characters CMake cannot build in are refused when
# configuring, before the compiler check, in one line naming the character
# and the folder.
# usage: odd_paths.sh BEHAVIOUR SOURCE WORK [CMAKE_ARGS...]
#   BEHAVIOUR: setup (the copy of the sources at an odd path and the links
#   to it, in WORK/shared), cleanup, or one of the behaviours below
set -euo pipefail
behaviours=(
  ninja_builds_and_passes_the_behaviour_tests unix_makefiles_builds refuses_characters_cmake_cannot_build_in
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
source "$(dirname "$0")/../support/build_tree.sh"
behaviour=$1
shift
nested_build_args "$@"
shared=$work/shared

# A `"` in the source folder is built by Ninja only; one in the build folder
# by neither (refused below).  The Makefile build reaches the same sources
# through a link whose name holds no `"`.
odd_src=$shared/"src \$'\"é ü"
make_src=$shared/"src \$'é ü"

setup() {
  rm -rf "$work" && mkdir -p "$shared"
  copy_sources "$src" "$odd_src"
  ln -s "$odd_src" "$make_src"
  # Links stand in for source folders, so that nothing more is copied.
  ln -s "$odd_src" "$shared/src#x"
  ln -s "$odd_src" "$shared/src;x"
}

# The Ninja build runs the behaviour tests, stripped checker and not.  They
# run as programs, not through CTest: CMake 3.25 writes the source folder
# into the tree's CTestTestfile.cmake with its `"` unescaped, once for each
# frame of the call that added a test, so whether CTest can read the file
# back depends on how many tests the tree has.
ninja_builds_and_passes_the_behaviour_tests() {
  local build="$PWD/ninja \$'ö"
  if BUILD_TREE_GENERATOR=Ninja build_tree "$odd_src" "$build" -DBUILD_TESTING=ON &&
     cmake --build "$build" --target checker_behaviour_test >>"$build.log" 2>&1 &&
     "$build/tests/checker/checker_behaviour_test" >ninja.tests 2>&1 &&
     CHECKER="$build/dist/checker" "$build/tests/checker/checker_behaviour_test" >>ninja.tests 2>&1; then
    echo "ok   Ninja: $odd_src into $build: built, packed, proven, behaviour tests passed"
  else
    cat ninja.tests 2>/dev/null || true
    fail "Ninja: $odd_src into $build"
  fi
}

unix_makefiles_builds() {
  local build="$PWD/make \$'ö"
  if BUILD_TREE_GENERATOR="Unix Makefiles" build_tree "$make_src" "$build"; then
    echo "ok   Unix Makefiles: $make_src into $build: built, packed, proven"
  else
    fail "Unix Makefiles: $make_src into $build"
  fi
}

# Refused: character | generator | source | build.
refuses_characters_cmake_cannot_build_in() {
  local cases=(
    ";|Ninja|$odd_src|$PWD/build;x"
    "\"|Ninja|$odd_src|$PWD/build\"x"
    "#|Ninja|$odd_src|$PWD/build#x"
    "#|Unix Makefiles|$shared/src#x|$PWD/refused-make"
    ";|Unix Makefiles|$shared/src;x|$PWD/refused-make"
    "\"|Unix Makefiles|$odd_src|$PWD/refused-make"
  )
  local entry character generator source build which folder name line
  for entry in "${cases[@]}"; do
    IFS='|' read -r character generator source build <<<"$entry"
    which=build folder=$build
    [[ $build == */refused-make ]] && which=source folder=$source
    name="'$character' in the $which folder, $generator"
    rm -rf "$build"
    if cmake -S "$source" -B "$build" -G "$generator" "${BUILD_TREE_ARGS[@]}" >refused.log 2>&1; then
      fail "$name: configured"
      continue
    fi
    # One line: the character, the folder, nothing of the compiler check.
    line=" The $which folder's path holds '$character', which "
    if ! grep -qF -- "; choose another folder: $folder" <<<"$(grep -F -- "$line" refused.log || true)"; then
      fail "$name: no one line naming '$character' and $folder in:"
      cat refused.log
    elif compgen -G "$build/CMakeFiles/*/CMakeCXXCompiler.cmake" >/dev/null; then
      fail "$name: refused after the compiler check"
    else
      echo "ok   refused: $name"
    fi
  done
}

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
