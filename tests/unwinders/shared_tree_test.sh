#!/bin/bash
# shared_tree.sh refuses a tree that is not the row's, and a suite's run
# that is missing, partial, failed or older than the build; each case breaks
# one of its checks on a small fixture tree.
# usage: shared_tree_test.sh SOURCE WORK
set -uo pipefail
src=$1 work=$2
shared_tree=$src/tests/unwinders/shared_tree.sh
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
status=0

# tree NAME CACHE-LINE...: a build folder whose cache holds those lines.
tree() {
  local name=$1
  shift
  mkdir -p "$name"
  printf '%s\n' "$@" >"$name/CMakeCache.txt"
}
gnu_compiler=CMAKE_CXX_COMPILER:FILEPATH=$(command -v c++)
clang_compiler=CMAKE_CXX_COMPILER:FILEPATH=$(command -v clang++)
# The build type every preset names.
release=CMAKE_BUILD_TYPE:STRING=Release
tree matching "$gnu_compiler" "$release"
tree no-cache && rm no-cache/CMakeCache.txt
tree other-compiler "$clang_compiler"
tree other-unwinder "$clang_compiler" \
  "CHECKER_EXPECTED_UNWINDER:INTERNAL=$("$(command -v c++)" -print-file-name=libgcc_eh.a)"
tree own-archive "$gnu_compiler" "CHECKER_UNWINDER_ARCHIVE:FILEPATH=/usr/lib/llvm-14/lib/libunwind.a"
tree other-runtime "$gnu_compiler" "$release" "CHECKER_RUNTIME:STRING=nongnu"
tree other-flags "$gnu_compiler" "$release" "CMAKE_CXX_FLAGS:STRING=-O3"
tree other-link-flags "$gnu_compiler" "$release" "CMAKE_EXE_LINKER_FLAGS:STRING=-fuse-ld=lld"
tree other-build-type "$gnu_compiler" "CMAKE_BUILD_TYPE:STRING=Debug"
tree lto "$gnu_compiler" "$release" "CMAKE_INTERPROCEDURAL_OPTIMIZATION:BOOL=ON"

# row|tree|exit status|what it says
cases=(
  "unwinder-gnu-12|matching|0|"
  "unwinder-gnu-12|no-cache|1|it has no CMakeCache.txt"
  "unwinder-gnu-12|other-compiler|1|its compiler is $(command -v clang++), the row's g++-12"
  "unwinder-llvm-14|other-unwinder|1|its unwinder is "
  "unwinder-gnu-12|own-archive|1|it links /usr/lib/llvm-14/lib/libunwind.a"
  "unwinder-gnu-12|other-runtime|1|its CHECKER_RUNTIME is 'nongnu', the row's 'gnu'"
  "unwinder-gnu-12|other-build-type|1|its CMAKE_BUILD_TYPE is 'Debug', the row's 'Release'"
  "unwinder-gnu-12|other-flags|1|its CMAKE_CXX_FLAGS is '-O3', the row's ''"
  "unwinder-gnu-12|other-link-flags|1|its CMAKE_EXE_LINKER_FLAGS is '-fuse-ld=lld', the row's ''"
  "unwinder-gnu-12|lto|1|its CMAKE_INTERPROCEDURAL_OPTIMIZATION is 'ON', the row's ''"
)
for case in "${cases[@]}"; do
  IFS='|' read -r row name expected_status expected <<<"$case"
  said=$("$shared_tree" differs "$src" "$row" "$name" 2>&1)
  code=$?
  if [ $code -ne "$expected_status" ] || [[ "$said" != "$expected"* ]] || { [ -z "$expected" ] && [ -n "$said" ]; }; then
    echo "FAIL differs $row $name: status $code, said '$said'"
    status=1
  else
    echo "ok   differs $row $name"
  fi
done

# suite NAME TESTS FAILURES: a tree of three tests whose recorded run ran
# TESTS and failed FAILURES; no record when TESTS is empty.
suite() {
  mkdir -p "$1/src" "$1/tools" "$1/tests"
  printf 'add_test(a true)\nadd_test(b true)\nadd_test(c true)\n' >"$1/CTestTestfile.cmake"
  touch -d '-1 hour' "$1/tools/solve.o"
  [ -z "$2" ] || printf '<testsuite name="x"\n\ttests="%s"\n\tfailures="%s"\n\t>\n</testsuite>\n' "$2" "$3" \
                   >"$1/suite.junit.xml"
}
suite passed 3 0
suite unrecorded "" ""
suite failed 3 1
suite partial 2 0
suite stale 3 0 && touch -d '+1 hour' stale/tools/solve.o
# A program linked again after the run, its objects older.
suite stale-program 3 0 && touch -d '+1 hour' stale-program/tools/solve && chmod u+x stale-program/tools/solve
# What a run leaves that is neither an object nor a program says nothing.
suite newer-log 3 0 && touch -d '+1 hour' newer-log/tests/LastTest.log
# A preset whose filter picks two of the three.
suite filtered 2 0
# tree|tests the preset picks|exit status|what it says
cases=(
  "passed||0|100% tests passed, 0 tests failed out of 3"
  "filtered|2|0|100% tests passed, 0 tests failed out of 2"
  "partial|3|1|the last run ran 2 tests of 3"
  "unrecorded||1|no run of the suite is recorded"
  "failed||1|the last run failed 1 tests"
  "partial||1|the last run ran 2 tests of 3"
  "stale||1|stale/tools/solve.o is newer than the suite's last run"
  "stale-program||1|stale-program/tools/solve is newer than the suite's last run"
  "newer-log||0|100% tests passed, 0 tests failed out of 3"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name selected expected_status expected <<<"$case"
  said=$("$shared_tree" suite-passed "$name" $selected 2>&1)
  code=$?
  if [ $code -ne "$expected_status" ] || [ "$said" != "$expected" ]; then
    echo "FAIL suite-passed $name $selected: status $code, said '$said'"
    status=1
  else
    echo "ok   suite-passed $name"
  fi
done
[ $status -eq 0 ] && rm -rf "$work"
exit $status
