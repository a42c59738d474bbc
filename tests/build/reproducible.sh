#!/bin/bash
# The same answer and seed, built from two copies of the source at different
# paths, give byte-identical checkers, player's packages and challenge
# directories.
# usage: reproducible.sh SOURCE WORK [CMAKE_ARGS...]
set -euo pipefail
source "$(dirname "$0")/../support/build_tree.sh"
nested_builds "$@"
copy_sources "$src" "$work/one/src"
copy_sources "$src" "$work/two/a/longer/path/src"
start_build "the first copy" "$work/one/src" "$work/one/build"
start_build "the second copy" "$work/two/a/longer/path/src" "$work/two/elsewhere/b"
wait_builds || exit 1
status=0
for file in src/checker dist/checker dist/checker.tar.gz dist/SHA256SUMS \
            challenge/challenge.yml challenge/checker challenge/checker.tar.gz \
            challenge/healthcheck.sh challenge/writeup/WRITEUP.md; do
  if cmp "$work/one/build/$file" "$work/two/elsewhere/b/$file"; then
    echo "identical: $file"
  else
    status=1
  fi
done
[ $status -eq 0 ] && rm -rf "$work"
exit $status
