#!/bin/bash
# Every generator CMake offers on Linux configures the whole project, tests
# and benchmarks included, and builds the checker and proves its package:
# some build tools create a custom command's output folder and some do not.
# usage: generators.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/../support/build_tree.sh"
nested_builds "$@"
# Built from a copy in WORK: Unix Makefiles cannot build from a source
# folder whose path holds a `#`, `;` or `"` (such a folder is refused when
# configuring), and this test is about the build tools, not the path.
copy_sources "$src" "$work/src"
generators=("Unix Makefiles" "Ninja" "Ninja Multi-Config")
status=0
# First configured as a user would, tests and benchmarks on: some content
# generated for each configuration exists only there.
pids=()
for generator in "${generators[@]}"; do
  BUILD_TREE_GENERATOR=$generator configure_tree "$work/src" "$work/${generator// /-}" &
  pids+=($!)
done
for n in "${!generators[@]}"; do
  tree=$work/${generators[$n]// /-}
  if wait "${pids[$n]}"; then
    echo "ok   ${generators[$n]} configures"
  else
    echo "FAIL ${generators[$n]} configures:"
    cat "$tree.log"
    status=1
  fi
done
[ $status -eq 0 ] || exit 1
# Then the same trees build the package, with the tests off.
for generator in "${generators[@]}"; do
  BUILD_TREE_GENERATOR=$generator start_build "$generator" "$work/src" "$work/${generator// /-}"
done
wait_builds || status=1
[ $status -eq 0 ] && rm -rf "$work"
exit $status
