#!/bin/bash
# The same answer and seed, built from two copies of the source at different
# paths, give byte-identical checkers and player's packages.
# usage: reproducible.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
src=$1 work=$2
shift 2
BUILD_TREE_ARGS=("$@")
rm -rf "$work" && mkdir -p "$work"
copy_sources "$src" "$work/one/src"
copy_sources "$src" "$work/two/a/longer/path/src"
build_tree "$work/one/src" "$work/one/build" &
first=$!
build_tree "$work/two/a/longer/path/src" "$work/two/elsewhere/b" &
second=$!
wait $first && wait $second
status=0
for file in src/checker dist/checker dist/SHA256SUMS; do
  if cmp "$work/one/build/$file" "$work/two/elsewhere/b/$file"; then
    echo "identical: $file"
  else
    status=1
  fi
done
[ $status -eq 0 ] && rm -rf "$work"
exit $status
