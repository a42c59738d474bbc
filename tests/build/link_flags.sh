#!/bin/bash
# Linker flags users put in CMAKE_EXE_LINKER_FLAGS still give a checker whose
# package proves solvable, stripped and not.
# usage: link_flags.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/../support/build_tree.sh"
nested_builds "$@"
# name | CMAKE_EXE_LINKER_FLAGS
cases=(
  "no-eh-frame-hdr|-Wl,--no-eh-frame-hdr"
  "lld|-fuse-ld=lld"
  "lld-no-eh-frame-hdr|-fuse-ld=lld -Wl,--no-eh-frame-hdr"
)
# healthcheck NAME BUILD: the package of BUILD proves solvable, stripped and not.
healthcheck() {
  "$src/tools/package/healthcheck.sh" "$2/src/checker" "$2/tools/solve" "$2/answer.txt"
}
for entry in "${cases[@]}"; do
  IFS='|' read -r name flags <<<"$entry"
  start_build "$name ($flags)" "$src" "$work/$name" "-DCMAKE_EXE_LINKER_FLAGS=$flags"
done
status=0
wait_builds healthcheck || status=1
[ $status -eq 0 ] && rm -rf "$work"
exit $status
