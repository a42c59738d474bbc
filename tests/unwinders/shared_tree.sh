#!/bin/bash
# Whether a matrix row may take a test preset's tree and its suite's results
# instead of building its own.
# usage: shared_tree.sh differs SOURCE ROW BUILD
#          says why BUILD is not the tree ROW's preset would make (exit 1),
#          or nothing (exit 0)
#        shared_tree.sh suite-passed BUILD [SELECTED]
#          exit 0 when the preset's last run of the suite, recorded in
#          BUILD/suite.junit.xml, ran every test of the tree (or the SELECTED
#          many its preset's filter picks), failed none, and is newer than
#          every object and program built there; prints that run's summary
#          line as ctest words it
set -euo pipefail

# cached BUILD NAME: a variable of BUILD's cache, empty when it has none.
cached() { awk -v name="$2" 'index($0, name ":") == 1 || index($0, name "=") == 1 { sub(/^[^=]*=/, ""); print; exit }' \
             "$1/CMakeCache.txt"; }
resolved() { realpath -e "$(command -v "$1")"; }

differs() {
  local src=$1 row=$2 build=$3 settings compiler archive name mine theirs
  [ -f "$build/CMakeCache.txt" ] || { echo "it has no CMakeCache.txt"; return 1; }
  settings=$(cd "$src" && cmake --preset "$row" -N)
  # What the row's preset sets NAME to, empty when it does not.
  row_setting() { sed -nE "s/^  $1=\"(.*)\"\$/\\1/p" <<<"$settings"; }
  compiler=$(row_setting CMAKE_CXX_COMPILER)
  [ "$(resolved "${compiler:-c++}")" = "$(resolved "$(cached "$build" CMAKE_CXX_COMPILER)")" ] ||
    { echo "its compiler is $(cached "$build" CMAKE_CXX_COMPILER), the row's ${compiler:-c++}"; return 1; }
  archive=$(row_setting CHECKER_UNWINDER_ARCHIVE)
  if [ -n "$archive" ]; then
    [ "$(realpath -e "$archive")" = "$(realpath -e "$(cached "$build" CHECKER_EXPECTED_UNWINDER)")" ] ||
      { echo "its unwinder is $(cached "$build" CHECKER_EXPECTED_UNWINDER), the row's $archive"; return 1; }
  elif [ -n "$(cached "$build" CHECKER_UNWINDER_ARCHIVE)" ]; then
    echo "it links $(cached "$build" CHECKER_UNWINDER_ARCHIVE), the row its compiler's own unwinder"; return 1
  fi
  for name in CHECKER_RUNTIME CMAKE_BUILD_TYPE CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS \
              CMAKE_INTERPROCEDURAL_OPTIMIZATION; do
    mine=$(row_setting $name) theirs=$(cached "$build" $name)
    if [ $name = CHECKER_RUNTIME ]; then mine=${mine:-gnu} theirs=${theirs:-gnu}; fi
    [ "$mine" = "$theirs" ] || { echo "its $name is '$theirs', the row's '$mine'"; return 1; }
  done
}

suite_passed() {
  local build=$1 selected=${2:-} record=$1/suite.junit.xml newer total ran failures
  [ -f "$record" ] || { echo "no run of the suite is recorded" >&2; return 1; }
  newer=$(find "$build/src" "$build/tools" "$build/tests" -type f \( -name '*.o' -o -perm -u+x \) \
               -newer "$record" -print -quit 2>/dev/null) || true
  [ -z "$newer" ] || { echo "$newer is newer than the suite's last run" >&2; return 1; }
  total=${selected:-$(ctest --test-dir "$build" -N | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')}
  ran=$(awk -F'"' '/^[[:space:]]*tests="/ { print $2; exit }' "$record")
  failures=$(awk -F'"' '/^[[:space:]]*failures="/ { print $2; exit }' "$record")
  [ -n "$total" ] && [ "$ran" = "$total" ] ||
    { echo "the last run ran ${ran:-no} tests of $total" >&2; return 1; }
  [ "$failures" = 0 ] || { echo "the last run failed ${failures:-some} tests" >&2; return 1; }
  echo "100% tests passed, 0 tests failed out of $total"
}

case ${1:-} in
  differs) shift; differs "$@" ;;
  suite-passed) shift; suite_passed "$@" ;;
  *) echo "usage: shared_tree.sh (differs SOURCE ROW BUILD | suite-passed BUILD [SELECTED])" >&2; exit 2 ;;
esac
