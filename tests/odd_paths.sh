#!/bin/bash
# Source and build folders whose paths hold a space, `$`, quotes and
# non-ASCII letters configure, build, pack and prove the player's package,
# and the checker's behaviour tests pass in them, with Ninja and with Unix
# Makefiles.  The characters CMake cannot build in are refused when
# configuring, before the compiler check, in one line naming the character
# and the folder.
# usage: odd_paths.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
nested_builds "$@"
status=0
fail() { echo "FAIL $*"; status=1; }

# A `"` in the source folder is built by Ninja only; one in the build folder
# by neither (refused below).  The Makefile build reaches the same sources
# through a link whose name holds no `"`.
odd_src=$work/"src \$'\"é ü"
make_src=$work/"src \$'é ü"
copy_sources "$src" "$odd_src"
ln -s "$odd_src" "$make_src"

# The Ninja build runs the behaviour tests, stripped checker and not.
BUILD_TREE_GENERATOR=Ninja build_tree "$odd_src" "$work/ninja \$'ö" -DBUILD_TESTING=ON &
ninja_build=$!
BUILD_TREE_GENERATOR="Unix Makefiles" build_tree "$make_src" "$work/make \$'ö" &
make_build=$!
if wait $ninja_build &&
   cmake --build "$work/ninja \$'ö" --target checker_behaviour_test >>"$work/ninja \$'ö.log" 2>&1 &&
   ctest --test-dir "$work/ninja \$'ö" -R '^(dist\.)?checker_behaviour_test\.' --no-tests=error \
     --output-on-failure >"$work/ninja.ctest" 2>&1; then
  echo "ok   Ninja: $odd_src into $work/ninja \$'ö: built, packed, proven, behaviour tests passed"
else
  cat "$work/ninja.ctest" 2>/dev/null || true
  fail "Ninja: $odd_src into $work/ninja \$'ö"
fi
if wait $make_build; then
  echo "ok   Unix Makefiles: $make_src into $work/make \$'ö: built, packed, proven"
else
  fail "Unix Makefiles: $make_src into $work/make \$'ö"
fi

# Refused: character | generator | source | build.  Links stand in for
# source folders, so that nothing more is copied.
ln -s "$odd_src" "$work/src#x"
ln -s "$odd_src" "$work/src;x"
cases=(
  ";|Ninja|$odd_src|$work/build;x"
  "\"|Ninja|$odd_src|$work/build\"x"
  "#|Ninja|$odd_src|$work/build#x"
  "#|Unix Makefiles|$work/src#x|$work/refused-make"
  ";|Unix Makefiles|$work/src;x|$work/refused-make"
  "\"|Unix Makefiles|$odd_src|$work/refused-make"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r character generator source build <<<"$entry"
  which=build folder=$build
  [[ $build == */refused-make ]] && which=source folder=$source
  name="'$character' in the $which folder, $generator"
  rm -rf "$build"
  if cmake -S "$source" -B "$build" -G "$generator" "${BUILD_TREE_ARGS[@]}" >"$work/refused.log" 2>&1; then
    fail "$name: configured"
    continue
  fi
  # One line: the character, the folder, nothing of the compiler check.
  line=" The $which folder's path holds '$character', which "
  if ! grep -qF -- "; choose another folder: $folder" <<<"$(grep -F -- "$line" "$work/refused.log" || true)"; then
    fail "$name: no one line naming '$character' and $folder in:"
    cat "$work/refused.log"
  elif compgen -G "$build/CMakeFiles/*/CMakeCXXCompiler.cmake" >/dev/null; then
    fail "$name: refused after the compiler check"
  else
    echo "ok   refused: $name"
  fi
done

[ $status -eq 0 ] && rm -rf "$work"
exit $status
