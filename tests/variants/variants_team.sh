#!/bin/bash
# variants team from the outside, one behaviour per run: an identity's
# answer and files are byte for byte those variants build makes for a team
# of that name, with or without a prepared base; refused inputs write
# nothing; a failed proof leaves nothing.
# usage: variants_team.sh BEHAVIOUR VARIANTS WORK
#   BEHAVIOUR: setup (the key and a build of two identities, in WORK/shared),
#   cleanup, or one of the behaviours below
set -euo pipefail
behaviours=(same_as_the_build a_prepared_base_gives_the_same_files refuses_bad_input a_failed_proof_leaves_nothing)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 variants=$2 work=$3
python=${SYSTEM_PYTHON3:-python3}
source "$(dirname "$0")/variants_fixtures.sh"
shared=$work/shared out=$work/shared/out
ulimit -c 0  # the checkers that abort on purpose leave no core

pattern='ctfx{????????????_fixed_part_of_the_}20??}'
identities=('ctfd:c1:t1' 'ctfd:c2:t1')

nothing_written() { [ ! -e "$1" ] && ! compgen -G "$(dirname "$1")/.$(basename "$1").tmp-*" >/dev/null; }
manifest_field() { "$python" "$tests/variants/variants_manifest.py" "$out/manifest.json" field "$1" "$2"; }

setup() {
  rm -rf "$work" && mkdir -p "$shared" && cd "$shared"
  "$variants" new-key key
  printf '%s\n' "${identities[@]}" >teams
  "$variants" build --teams teams --key key --pattern "$pattern" --out out --jobs 2 >build.txt 2>&1 ||
    { cat build.txt; echo "FAIL the build of two identities failed"; exit 1; }
}

same_as_the_build() {
  local line=0 identity folder answer
  for identity in "${identities[@]}"; do
    line=$((line + 1))
    folder=$line-$(printf '%s' "$identity" | tr -c 'a-z0-9' '-')
    answer=$("$variants" team --key "$shared/key" --pattern "$pattern" --identity "$identity")
    [ "$answer" = "$(manifest_field "$folder" answer)" ] || fail "$identity: its answer is not the build's"
    "$variants" team --key "$shared/key" --pattern "$pattern" --identity "$identity" --out "$folder" >made.json
    for file in checker checker.tar.gz; do
      cmp -s "$folder/$file" "$out/$folder/$file" || fail "$identity: $file differs from the build's"
    done
    grep -qF "\"checker_sha256\":\"$(manifest_field "$folder" checker_sha256)\"" made.json &&
      grep -qF "\"archive_sha256\":\"$(manifest_field "$folder" archive_sha256)\"" made.json ||
      fail "$identity: the printed digests are not the build's: $(cat made.json)"
    grep -qF "$answer" made.json && fail "$identity: the record prints the answer"
    [ "$(stat -c %a "$folder/checker")" = 755 ] || fail "$identity: the checker is not mode 0755"
  done
  [ "$(manifest_field 1-ctfd-c1-t1 answer)" != "$(manifest_field 2-ctfd-c2-t1 answer)" ] ||
    fail "one team of two challenges got one answer"
  ok_if_passed "each identity's answer and files are the build's"
}

# same_files FOLDER IDENTITY_FOLDER: FOLDER holds the build's files of that identity.
same_files() {
  cmp -s "$1/checker" "$out/$2/checker" && cmp -s "$1/checker.tar.gz" "$out/$2/checker.tar.gz"
}

# With --prepared, a first run keeps the base checker's prepared file and
# later runs take it; the files are the build's either way, a damaged file
# is said and replaced, and no prepared file holds an answer: neither an
# identity's nor its base checker's.
a_prepared_base_gives_the_same_files() {
  mkdir -m 700 prepared
  local common=(--key "$shared/key" --pattern "$pattern" --prepared prepared) run line identity folder
  for run in first second; do
    line=0
    for identity in "${identities[@]}"; do
      line=$((line + 1))
      folder=$line-$(printf '%s' "$identity" | tr -c 'a-z0-9' '-')
      "$variants" team "${common[@]}" --identity "$identity" --out "$run-$folder" >made.json 2>said.txt ||
        fail "$run run of $identity: $(cat said.txt)"
      same_files "$run-$folder" "$folder" || fail "$run run of $identity: its files are not the build's"
      [ -s said.txt ] && fail "$run run of $identity said: $(cat said.txt)"
    done
  done
  local kept=(prepared/*.prepared)
  [ ${#kept[@]} -eq 1 ] && [ -f "${kept[0]}" ] || fail "not one prepared file: ${kept[*]}"
  # One byte of it changed: said, not used, and replaced.
  cp "${kept[0]}" sound
  printf '\001' | dd of="${kept[0]}" bs=1 seek=20 conv=notrunc status=none
  "$variants" team "${common[@]}" --identity ctfd:c1:t1 --out damaged >/dev/null 2>said.txt || fail "$(cat said.txt)"
  grep -qF "the prepared file in prepared was damaged; it is prepared again" said.txt ||
    fail "the damaged file was not said: $(cat said.txt)"
  same_files damaged 1-ctfd-c1-t1 || fail "a damaged prepared file changed the files"
  cmp -s sound "${kept[0]}" || fail "the damaged prepared file was not replaced"
  # A base checker of a known answer, named by --from.
  local base_answer='abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}' answer
  "$variants" stamp --answer "$base_answer" --out own-base
  "$variants" team "${common[@]}" --identity ctfd:c1:t1 --from own-base --out from-own >/dev/null 2>said.txt ||
    fail "--from: $(cat said.txt)"
  "$variants" team --key "$shared/key" --pattern "$pattern" --identity ctfd:c1:t1 --from own-base --out unprepared \
    >/dev/null
  cmp -s from-own/checker.tar.gz unprepared/checker.tar.gz && cmp -s from-own/checker unprepared/checker ||
    fail "--from with --prepared gives other files than without"
  [ "$(ls prepared/*.prepared | wc -l)" -eq 2 ] || fail "--from's base checker has no prepared file of its own"
  for answer in "$base_answer" "$(manifest_field 1-ctfd-c1-t1 answer)" "$(manifest_field 2-ctfd-c2-t1 answer)"; do
    grep -rqF -- "$answer" prepared && fail "a prepared file holds an answer"
    grep -rqF -- "${answer:5:32}" prepared && fail "a prepared file holds an answer's body"
  done
  ok_if_passed "a prepared base gives the build's files, is checked before use, and holds no answer"
}

refuses_bad_input() {
  cp -p "$shared/key" key
  head -c 16 key >short && chmod 600 short
  mkdir existing
  local common="--key key --pattern $pattern"
  # name | exit status | arguments after "team" | expected part of stderr
  local cases=(
    "no identity|2|$common --out o|team needs --identity"
    "no key|2|--pattern $pattern --identity x --out o|team needs --key"
    "a file without an option|2|$common --identity x o|team takes no file without an option: o"
    "an empty identity|1|$common --identity  --out o|IDENTITY is empty"
    "a bad pattern|1|--key key --pattern abc --identity x --out o|PATTERN"
    "a short key|1|--key short --pattern $pattern --identity x --out o|short"
    "OUT there|1|$common --identity x --out existing|exists"
    "OUT's folder missing|1|$common --identity x --out none/o|does not exist"
    "--prepared without --out|2|$common --identity x --prepared existing|team takes --prepared only with --out"
    "--prepared missing|1|$common --identity x --out o --prepared none|prepared folder none: No such file"
  )
  # team_refused NAME STATUS ARGUMENTS EXPECTED: nothing written.
  team_refused() {
    local words
    read -ra words <<<"$3"
    # An empty --identity is given as one empty word.
    [ "$1" != "an empty identity" ] || words=(--key key --pattern "$pattern" --identity '' --out o)
    refused "$2" "$4" "$variants" team "${words[@]}" || return
    nothing_written o || { echo "something was written"; return 1; }
  }
  each_case refused team_refused "${cases[@]}"
  why=$(refused 1 "IDENTITY must be one line" "$variants" team $common --identity $'a\nb' --out o) ||
    fail "a two-line identity: $why"
  ok_if_passed "refused inputs write nothing"
}

a_failed_proof_leaves_nothing() {
  local placeholder='base{placeholder_body_of_base_checker0000}'
  "$variants" stamp --answer "$placeholder" --out sound-base
  without_landing_pads sound-base broken-base
  local why
  why=$(refused 1 "identity 'ctfd:c1:t1': its file is not proven: it was killed by signal" \
    "$variants" team --key "$shared/key" --pattern "$pattern" --identity ctfd:c1:t1 --out unproven --from broken-base) ||
    fail "$why"
  nothing_written unproven || fail "a failed proof left something"
  ok_if_passed "a failed proof is refused and leaves nothing"
}

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
