#!/bin/bash
# A set the size of a small event: fifty teams built and proven, every file
# listed in the manifest and checked by SHA256SUMS; and six on one job, each
# the same bytes as its own stamp.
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

# One worker makes every team from one memory file, rewritten in place team
# after team: each team's checker and archive are byte for byte what a stamp
# of its answer and seed alone makes.
head -n 6 teams >six-teams
"$variants" build --teams six-teams --key key --pattern 'ctfx{????????????_fixed_part_of_the_}20??}' --out one-job \
  --jobs 1
field() { "${SYSTEM_PYTHON3:-python3}" "$tests/variants_manifest.py" one-job/manifest.json field "$1" "$2"; }
for folder in $(cd one-job && ls -d */); do
  folder=${folder%/}
  rm -f alone alone.tar.gz
  "$variants" stamp --answer "$(field "$folder" answer)" --rule-seed "$(field "$folder" rule_seed)" --out alone \
    --archive alone.tar.gz
  cmp alone "one-job/$folder/checker" || { echo "$folder: its checker is not its stamp alone"; exit 1; }
  cmp alone.tar.gz "one-job/$folder/checker.tar.gz" || { echo "$folder: its archive is not its stamp's alone"; exit 1; }
done
echo "six teams on one job are each their stamp alone"
cd / && rm -rf "$work"
