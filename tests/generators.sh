#!/bin/bash
# Every generator CMake offers on Linux builds the checker and proves its
# package: some build tools create a custom command's output folder and
# some do not.
# usage: generators.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
nested_builds "$@"
# Built from a copy in WORK: Unix Makefiles cannot build from a source
# folder whose path holds a `#`, `;` or `"` (such a folder is refused when
# configuring), and this test is about the build tools, not the path.
copy_sources "$src" "$work/src"
pids=()
generators=("Unix Makefiles" "Ninja" "Ninja Multi-Config")
for generator in "${generators[@]}"; do
  BUILD_TREE_GENERATOR=$generator build_tree "$work/src" "$work/${generator// /-}" &
  pids+=($!)
done
status=0
for n in "${!generators[@]}"; do
  if wait "${pids[$n]}"; then echo "ok   ${generators[$n]}"; else echo "FAIL ${generators[$n]}"; status=1; fi
done
[ $status -eq 0 ] && rm -rf "$work"
exit $status
