#!/bin/bash
# Linker flags users put in CMAKE_EXE_LINKER_FLAGS still give a checker whose
# package proves solvable, stripped and not.
# usage: link_flags.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
nested_builds "$@"
# name | CMAKE_EXE_LINKER_FLAGS
cases=(
  "no-eh-frame-hdr|-Wl,--no-eh-frame-hdr"
  "lld|-fuse-ld=lld"
  "lld-no-eh-frame-hdr|-fuse-ld=lld -Wl,--no-eh-frame-hdr"
)
pids=()
for n in "${!cases[@]}"; do
  IFS='|' read -r name flags <<<"${cases[$n]}"
  build_tree "$src" "$work/$name" "-DCMAKE_EXE_LINKER_FLAGS=$flags" >"$work/$name.out" 2>&1 &
  pids+=($!)
done
status=0
for n in "${!cases[@]}"; do
  IFS='|' read -r name flags <<<"${cases[$n]}"
  if wait "${pids[$n]}" &&
     "$src/tools/package/healthcheck.sh" "$work/$name/src/checker" "$work/$name/tools/solve" "$work/$name/answer.txt" \
       >>"$work/$name.out" 2>&1; then
    echo "ok   $name ($flags)"
  else
    echo "FAIL $name ($flags):"
    cat "$work/$name.out"
    status=1
  fi
done
[ $status -eq 0 ] && rm -rf "$work"
exit $status
