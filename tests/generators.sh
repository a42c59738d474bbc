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
for generator in "Unix Makefiles" "Ninja" "Ninja Multi-Config"; do
  BUILD_TREE_GENERATOR=$generator start_build "$generator" "$work/src" "$work/${generator// /-}"
done
status=0
wait_builds || status=1
[ $status -eq 0 ] && rm -rf "$work"
exit $status
