#!/bin/bash
# challenge.yml states the truth of the default build: its flag is the
# default ANSWER and the files it lists are what the dist target makes.
# usage: challenge_manifest.sh SOURCE
set -euo pipefail
src=$1
flag=$(sed -n '/^flags:/,/^$/s/^  - //p' "$src/challenge.yml")
default=$(sed -n 's/^set(ANSWER "\(.*\)" CACHE STRING$/\1/p' "$src/CMakeLists.txt")
[ -n "$flag" ] && [ "$flag" = "$default" ] || { echo "flag '$flag' is not the default ANSWER '$default'"; exit 1; }
files=$(sed -n '/^files:/,/^$/s/^  - //p' "$src/challenge.yml")
[ "$files" = $'build/dist/checker\nbuild/dist/SHA256SUMS' ] || { echo "files: $files"; exit 1; }
for path in solution healthcheck; do
  target=$(sed -n "s/^$path: //p" "$src/challenge.yml")
  [ -f "$src/$target" ] || { echo "$path: $target does not exist"; exit 1; }
done
echo "challenge.yml: flag and files match the default build"
