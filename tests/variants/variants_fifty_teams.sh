#!/bin/bash
# A set the size of a small event: fifty teams built and proven, every file
# listed in the manifest and checked by SHA256SUMS.
# usage: variants_fifty_teams.sh VARIANTS WORK
set -euo pipefail
variants=$1 work=$2
tests=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work" && cd "$work"
"$variants" new-key key
for n in $(seq 1 50); do echo "Team number $n"; done >teams
"$variants" build --teams teams --key key --pattern 'ctfx{????????????_fixed_part_of_the_}20??}' --out out
teams=$("${SYSTEM_PYTHON3:-python3}" "$tests/variants_manifest.py" out/manifest.json count)
[ "$teams" -eq 50 ] || { echo "the manifest lists $teams teams"; exit 1; }
[ "$(wc -l <out/SHA256SUMS)" -eq 100 ] || { echo "SHA256SUMS lists $(wc -l <out/SHA256SUMS) files"; exit 1; }
(cd out && sha256sum --quiet -c SHA256SUMS)
echo "fifty teams built, proven and checked"
cd / && rm -rf "$work"
