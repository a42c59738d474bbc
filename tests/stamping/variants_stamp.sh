#!/bin/bash
# variants stamp from the outside, and the command line of every verb, one
# behaviour per run: refused inputs write nothing; usage errors and --help;
# every way of giving the answer gives the same bytes; the seed an answer
# gets by itself; the modes and the archive; the stamped file is byte for
# byte an ordinary build's, from this build's dist/checker and from the
# carried base checker alike, and a build's seed is read in decimal as stamp
# reads it; and two stamped files differ only in the gate's immediates and
# the rule's constants.
# usage: variants_stamp.sh BEHAVIOUR VARIANTS CHECKER DIST_CHECKER OLD_LAYOUT_CHECKER SOURCE WORK [CMAKE_ARGS...]
#   BEHAVIOUR: setup (a file stamped for the answer, in WORK/shared),
#   ordinary_build (the ordinary build compared with, in WORK/shared),
#   cleanup, or one of the behaviours below
#   CHECKER: the build's unstripped checker; DIST_CHECKER: its stripped one;
#   OLD_LAYOUT_CHECKER: a stripped checker whose rule has short constants;
#   CMAKE_ARGS: the settings of the tree under test, for the ordinary build
#   compared with
set -euo pipefail
behaviours=(
  ordinary_build refuses_bad_input refuses_a_folder_it_may_not_write_in refuses_a_full_folder
  refuses_a_wrong_command_line_with_the_usage help_of_every_verb
  every_way_of_giving_the_answer_gives_the_same_bytes the_seed_comes_from_the_answer modes_under_umask_077
  the_archive_takes_its_time_from_SOURCE_DATE_EPOCH two_files_differ_only_in_the_gate_and_the_constants
  the_ordinary_builds_bytes a_build_reads_the_seed_08_as_8 a_build_reads_the_seed_010_as_10
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
source "$(dirname "$0")/../support/build_tree.sh"
behaviour=$1 variants=$2 unstripped=$3 dist_checker=$4 old_layout=$5
shift 5
nested_build_args "$@"
python=${SYSTEM_PYTHON3:-python3}
source "$src/tests/variants/variants_fixtures.sh"
shared=$work/shared
ulimit -c 0  # the checkers that abort on purpose leave no core

answer='abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}'
# The answer and seed of the ordinary build compared with.
same_answer='stmp{th3_st4mp3d_f1l3_1s_th3_0rd1n4ry2031}'
same_seed=18000000000000000001
# The file stamped for $answer with nothing else given, which the others
# are compared with.
by_text=$shared/by-text

setup() {
  rm -rf "$work" && mkdir -p "$shared"
  "$variants" stamp --answer "$answer" --out "$by_text"
}

ordinary_build() {
  rm -rf "$shared/ordinary"
  start_build "the ordinary build" "$src" "$shared/ordinary" "-DANSWER=$same_answer" "-DRULE_SEED=$same_seed"
  wait_builds || exit 1
}

nothing_stamped() { [ ! -e s.out ] && [ ! -e s.tgz ] && [ ! -e no ] && ! compgen -G '.tmp-*' >/dev/null; }

# --- refused: one line on stderr naming the fault, nothing written ---------------
refuses_bad_input() {
  mkdir a-folder
  : >empty-file
  printf '\r\n' >only-crlf
  head -c 5000 /dev/zero | tr '\0' a >long-file
  head -c 2000 "$src/README.md" >not-elf
  without_section_headers "$dist_checker" no-section-headers
  cp "$dist_checker" appended && printf '\0' >>appended
  cp "$unstripped" unstripped  # named from here: the cases below are split at spaces
  cp "$by_text" sound
  without_landing_pads sound handlerless
  accepts handlerless "$answer" && fail "the base checker without landing pads still says yes"
  unset STAMP_UNSET
  export STAMP_EMPTY=
  local out='--out s.out --archive s.tgz'
  # name | arguments after "stamp" (leading NAME=VALUE words are the environment) | expected part of the line
  local cases=(
    "answer off the form|--answer Abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234} $out|ANSWER position 0 holds 'A' (0x41), expected a lower-case ASCII letter"
    "answer too short|--answer abcd{} $out|ANSWER is 6 bytes long; an answer is exactly 42 bytes"
    "seed not a number|--answer $answer --rule-seed 12ab $out|RULE_SEED '12ab' is not an unsigned 64-bit number"
    "seed past 64 bits|--answer $answer --rule-seed 18446744073709551616 $out|RULE_SEED '18446744073709551616' is not an unsigned 64-bit number"
    "unset variable|--answer-env STAMP_UNSET $out|the variable STAMP_UNSET is not set"
    "empty variable|--answer-env STAMP_EMPTY $out|the variable STAMP_EMPTY is empty"
    "missing answer file|--answer-file nowhere $out|nowhere: No such file or directory"
    "answer file a directory|--answer-file a-folder $out|a-folder: a directory, not a file"
    "empty answer file|--answer-file empty-file $out|empty-file: holds no answer"
    "answer file of one CRLF|--answer-file only-crlf $out|only-crlf: holds no answer"
    "answer file too long|--answer-file long-file $out|long-file: longer than 4096 bytes"
    "empty --out|--answer $answer --out=|--out is empty: name the file to write"
    "empty --archive|--answer $answer --out s.out --archive=|--archive is empty: name the file to write"
    "SOURCE_DATE_EPOCH not a number|SOURCE_DATE_EPOCH=soon --answer $answer $out|SOURCE_DATE_EPOCH is \"soon\", not a whole number of seconds"
    "missing base checker|--answer $answer --from nowhere $out|nowhere: No such file or directory"
    "base checker not ELF|--answer $answer --from not-elf $out|not-elf: not a base checker: not an ELF file"
    "unstripped base checker|--answer $answer --from unstripped $out|not a base checker: it is not stripped (it has a symbol table)"
    "base checker without section headers|--answer $answer --from no-section-headers $out|no-section-headers: not a base checker: it has no section headers"
    "base checker with a byte appended|--answer $answer --from appended $out|appended: not a base checker: its section headers do not end the file"
    "OUT's folder missing|--answer $answer --out no/such/s.out|no/such: No such file or directory"
    "failed proof|--answer $answer --from handlerless $out|the stamped file is not proven: it was killed by signal"
  )
  if [ -f "$old_layout" ]; then
    cp "$old_layout" old-layout
    cases+=("base checker of the old layout|--answer $answer --from old-layout $out|it was built before every constant took ten bytes")
  else
    fail "no base checker of the old layout at '$old_layout'"
  fi
  local entry name arguments expected words environment why
  for entry in "${cases[@]}"; do
    IFS='|' read -r name arguments expected <<<"$entry"
    read -ra words <<<"$arguments"
    environment=()
    while [ ${#words[@]} -gt 0 ] && [[ ${words[0]} =~ ^[A-Z_]+= ]]; do
      environment+=("${words[0]}")
      words=("${words[@]:1}")
    done
    if ! why=$(refused 1 "$expected" env "${environment[@]}" "$variants" stamp "${words[@]}"); then
      fail "$name: $why"
    elif ! nothing_stamped; then
      fail "$name: something was written"
    else
      echo "ok   refused: $name"
    fi
    rm -rf s.out s.tgz no
  done
}

# A folder it may not write in (needs root: as root, every folder is
# writable, so the run is made as nobody).
refuses_a_folder_it_may_not_write_in() {
  if [ "$(id -u)" -ne 0 ] || ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$variants" 2>/dev/null; then
    skip_behaviour "OUT's folder not writable needs root, setpriv and a variants nobody may run"
  fi
  mkdir closed-folder
  local why
  if why=$(refused 1 "closed-folder: Permission denied" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$variants" stamp --answer "$answer" --out closed-folder/s.out --archive closed-folder/s.tgz); then
    [ -z "$(ls -A closed-folder)" ] || fail "an unwritable folder: something was written"
    ok_if_passed "refused: OUT's folder not writable"
  else
    fail "an unwritable folder: $why"
  fi
}

# A full folder (needs root to mount a small tmpfs): the archive's temporary
# fits, the checker's does not, and neither is renamed.
refuses_a_full_folder() {
  small_folder 1m "OUT's folder full: cannot mount a small tmpfs here"
  local code=0 why left
  why=$(refused 1 "small/s.out: No space left on device" \
    "$variants" stamp --answer "$answer" --out small/s.out --archive small/s.tgz) || code=1
  left=$(ls -A small)
  umount small
  if [ $code -ne 0 ] || [ -n "$left" ]; then
    fail "a full folder: ${why:-refused}; left: ${left:-nothing}"
  else
    echo "ok   refused: OUT's folder full, neither file renamed"
  fi
}

# --- usage errors, and --help ------------------------------------------------------
refuses_a_wrong_command_line_with_the_usage() {
  export STAMP_EMPTY=
  # name | arguments | expected part of stderr
  local usages=(
    "no verb||variants: no verb given"
    "unknown verb|frobnicate|variants: unknown verb frobnicate"
    "unknown option|stamp --frobnicate 1 --answer $answer --out s.out|variants: unknown option --frobnicate"
    "missing value|stamp --out s.out --answer|variants: --answer needs a value"
    "stamp without --out|stamp --answer $answer|variants: stamp needs --out"
    "two answer sources|stamp --answer $answer --answer-env STAMP_EMPTY --out s.out|stamp needs exactly one of --answer, --answer-env and --answer-file"
    "no answer source|stamp --out s.out|stamp needs exactly one of --answer, --answer-env and --answer-file"
    "an option given twice|stamp --answer $answer --answer $answer --out s.out|variants: --answer is given twice"
    "a word without an option|stamp --answer $answer --out s.out extra|stamp takes no file without an option: extra"
    "build with a stray word|build --teams t --key k --pattern p --out o extra|build takes no file without an option: extra"
    "trace without --manifest|trace leaked|variants: trace needs --manifest"
    "trace of a file and an answer|trace --manifest m leaked --answer a|trace takes one FILE, or one of --answer-env, --answer-file and --answer"
    "trace of nothing|trace --manifest m|trace takes one FILE, or one of --answer-env, --answer-file and --answer"
    "new-key without a file|new-key|new-key needs one KEYFILE"
  )
  local entry name arguments expected words why
  for entry in "${usages[@]}"; do
    IFS='|' read -r name arguments expected <<<"$entry"
    read -ra words <<<"$arguments"
    if ! why=$(refused 2 "$expected" "$variants" "${words[@]}"); then
      fail "usage, $name: $why"
    elif ! nothing_stamped; then
      fail "usage, $name: something was written"
    else
      echo "ok   usage: $name"
    fi
  done
}

# variants --help: the overview of every verb, as a missing verb prints it.
# variants VERB --help: that verb's usage and what each of its options does,
# naming only options the verb takes, and no other verb's usage line.
help_of_every_verb() {
  "$variants" >/dev/null 2>usage.txt || true
  sed -i '/^variants: /d' usage.txt
  grep -qF "$usage_lead" usage.txt || fail "variants without a verb prints no usage: $(cat usage.txt)"
  local arguments words code
  for arguments in "--help" "-h"; do
    read -ra words <<<"$arguments"
    code=0
    "$variants" "${words[@]}" >help.out 2>help.err || code=$?
    if [ $code -ne 0 ] || [ -s help.err ] || ! cmp -s help.out usage.txt; then
      fail "variants $arguments: status $code, stdout '$(cat help.out)', stderr '$(cat help.err)'"
    fi
  done
  # verb | what its help says, ';' between
  local helps=(
    "stamp|--answer TEXT;--answer-env NAME;--answer-file PATH;--rule-seed N;--from CHECKER;--out FILE;--archive FILE;base checker"
    "build|--teams TEAMS;--key KEYFILE;--pattern PATTERN;--out OUT;--from CHECKER;--jobs N;each ? differs per team;0-9 A-Z a-z _;a digit;at least 48 bits;cores;base checker"
    "team|--key KEYFILE;--pattern PATTERN;--identity IDENTITY;--out OUT;--from CHECKER;byte for byte"
    "trace|--manifest MANIFEST;--key KEYFILE;--records RECORDS;--json;--answer-env NAME;--answer-file PATH;--answer TEXT;FILE;status 3"
    "submission|--key KEYFILE;standard input;\"submitter\";verdict (flag;accepted;exact;status 2"
    "manifest|--key KEYFILE;--records RECORDS;--challenge NAME;manifest.json;standard output"
    "new-key|KEYFILE;0600"
  )
  local entry verb said piece other option
  for entry in "${helps[@]}"; do
    IFS='|' read -r verb said <<<"$entry"
    code=0
    "$variants" "$verb" --help >help.out 2>help.err || code=$?
    if [ $code -ne 0 ] || [ -s help.err ] || [ "$(head -n1 help.out | cut -c1-$((17 + ${#verb})))" != "usage: variants $verb " ]; then
      fail "variants $verb --help: status $code, stdout '$(cat help.out)', stderr '$(cat help.err)'"
      continue
    fi
    IFS=';' read -ra words <<<"$said"
    for piece in "${words[@]}"; do
      grep -qF -- "$piece" help.out || fail "variants $verb --help does not say '$piece': $(cat help.out)"
    done
    for other in stamp build team trace submission manifest new-key; do
      [ "$other" = "$verb" ] || ! grep -qE "^(usage: |       )variants $other " help.out ||
        fail "variants $verb --help holds the usage of $other: $(cat help.out)"
    done
    for option in $(grep -oE -- '--[a-z][a-z-]*' help.out | sort -u); do
      [ "$option" = --help ] && continue
      "$variants" "$verb" "$option=x" >option.out 2>&1 || true
      if grep -qF "unknown option" option.out; then
        fail "variants $verb --help names $option, which $verb does not take"
      fi
    done
    "$variants" "$verb" extra --help >again.out 2>&1 || true
    cmp -s help.out again.out || fail "variants $verb extra --help differs from variants $verb --help"
  done
  ok_if_passed "--help: the overview, and each verb's own options"
}

# --- every way of giving the answer gives the same bytes ---------------------------
every_way_of_giving_the_answer_gives_the_same_bytes() {
  STAMP_ANSWER=$answer "$variants" stamp --answer-env STAMP_ANSWER --out by-variable
  printf '%s\n' "$answer" >lf && "$variants" stamp --answer-file lf --out by-lf
  printf '%s\r\n' "$answer" >crlf && "$variants" stamp --answer-file crlf --out by-crlf
  printf '%s' "$answer" >bare && "$variants" stamp --answer-file bare --out by-bare
  printf '%s\n' "$answer" | "$variants" stamp --answer-file - --out by-stdin
  "$variants" stamp --answer-file <(printf '%s\r\n' "$answer") --out by-pipe
  # A FIFO is read as a pipe: the open waits for a writer that comes later.
  mkfifo answer-fifo
  # A writer that finds no reader gives up rather than waits for ever.
  (sleep 0.5 && timeout 20 bash -c 'printf "%s\n" "$1" >answer-fifo' writer "$answer") &
  local writer=$! by
  timeout 20 "$variants" stamp --answer-file answer-fifo --out by-fifo || fail "stamp from a FIFO failed"
  wait $writer || true
  accepts "$by_text" "$answer" || fail "the stamped file does not accept its answer"
  for by in by-variable by-lf by-crlf by-bare by-stdin by-pipe by-fifo; do
    cmp -s "$by_text" "$by" || fail "$by differs from --answer"
  done
  ok_if_passed "--answer, --answer-env, --answer-file (LF, CRLF, none, -, a pipe, a FIFO): the same bytes"
}

# --- the seed an answer gets by itself ----------------------------------------------
the_seed_comes_from_the_answer() {
  "$variants" stamp --answer "$answer" --out by-text-again
  cmp -s "$by_text" by-text-again || fail "the same answer gave two files"
  # The seed and one a bit away from it.
  local derived near
  read -r derived near <<<"$("$python" "$tests/stamping/stamp_seed.py" "$answer")"
  "$variants" stamp --answer "$answer" --rule-seed "$derived" --out by-derived-seed
  "$variants" stamp --answer "$answer" --rule-seed "$near" --out by-other-seed
  if cmp -s "$by_text" by-derived-seed && ! cmp -s "$by_text" by-other-seed; then
    ok_if_passed "without --rule-seed: the same file twice, with the seed SHA-256 of the label and the answer gives"
  else
    fail "without --rule-seed the seed is not $derived"
  fi
}

# --- modes, and the archive ---------------------------------------------------------
modes_under_umask_077() {
  printf 'old\n' >replaced && chmod 600 replaced
  (umask 077 && "$variants" stamp --answer "$answer" --out replaced --archive replaced.tgz)
  [ "$(stat -c %a replaced)" = 755 ] && [ "$(stat -c %a replaced.tgz)" = 644 ] && cmp -s replaced "$by_text" ||
    fail "under umask 077: modes $(stat -c %a replaced) and $(stat -c %a replaced.tgz)"
  compgen -G '.tmp-*' >/dev/null && fail "a temporary file was left beside --out"
  ok_if_passed "under umask 077: --out 0755 (written over a file of mode 0600), --archive 0644"
}

the_archive_takes_its_time_from_SOURCE_DATE_EPOCH() {
  local epoch
  for epoch in 0 1700000000; do
    SOURCE_DATE_EPOCH=$epoch "$variants" stamp --answer "$answer" --out packed --archive "packed-$epoch.tgz"
    mkdir "unpacked-$epoch"
    tar -xzf "packed-$epoch.tgz" -C "unpacked-$epoch"
    cmp -s packed "unpacked-$epoch/checker" && [ "$(stat -c %a "unpacked-$epoch/checker")" = 755 ] ||
      fail "the archive made under SOURCE_DATE_EPOCH=$epoch does not unpack to the file"
    "$python" "$tests/package/checker_archive.py" "packed-$epoch.tgz" --epoch "$epoch" ||
      fail "the archive made under SOURCE_DATE_EPOCH=$epoch"
  done
  cmp -s packed-0.tgz packed-1700000000.tgz && fail "SOURCE_DATE_EPOCH changed nothing in the archive"
  ok_if_passed "the archive: one entry, 0755, owner 0, mtime SOURCE_DATE_EPOCH"
}

# --- what differs between two stamped files ------------------------------------------
two_files_differ_only_in_the_gate_and_the_constants() {
  local first='abcd{!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!0000}'
  local second='wxyz{~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~9876}'
  "$variants" stamp --answer "$first" --rule-seed 0 --out first
  "$variants" stamp --answer "$second" --rule-seed 18446744073709551615 --out second
  cmp -l first second >differences.txt || true
  "$python" "$tests/stamping/stamp_differences.py" first differences.txt "$first" "$second" || status=1
}

# --- the same bytes as an ordinary build ----------------------------------------------
the_ordinary_builds_bytes() {
  "$variants" stamp --answer "$same_answer" --rule-seed "$same_seed" --from "$dist_checker" \
    --out from-dist --archive from-dist.tgz
  "$variants" stamp --answer "$same_answer" --rule-seed "$same_seed" --out from-carried --archive from-carried.tgz
  local stamped
  for stamped in from-dist from-carried; do
    cmp "$shared/ordinary/dist/checker" "$stamped" || fail "$stamped differs from the ordinary build's checker"
    cmp "$shared/ordinary/dist/checker.tar.gz" "$stamped.tgz" || fail "$stamped.tgz differs from the ordinary build's archive"
  done
  ok_if_passed "stamped from dist/checker and from the carried base checker: the ordinary build's checker and archive"
}

# --- a seed with leading zeros: decimal, in a build as in stamp -------------------------
# built_with_seed GIVEN: a tree configured with -DRULE_SEED=GIVEN builds the
# file stamp makes with --rule-seed and GIVEN read in decimal.
built_with_seed() {
  local given=$1 expected=$((10#$1))
  if ! build_tree "$src" "$behaviour_dir/tree" "-DANSWER=$same_answer" "-DRULE_SEED=$given" >/dev/null; then
    fail "the build with RULE_SEED=$given: $(tail -n 5 "$behaviour_dir/tree.log")"
    return
  fi
  "$variants" stamp --answer "$same_answer" --rule-seed "$expected" --out stamped
  if cmp -s tree/dist/checker stamped; then
    echo "ok   RULE_SEED=$given builds the file stamp --rule-seed $expected makes"
  else
    fail "RULE_SEED=$given built another file than stamp --rule-seed $expected"
  fi
}
# "08" is no octal number, and "010" is ten, not eight.
a_build_reads_the_seed_08_as_8() { built_with_seed 08; }
a_build_reads_the_seed_010_as_10() { built_with_seed 010; }

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  # The fixture of the_ordinary_builds_bytes: its build stays in WORK/shared.
  ordinary_build) ordinary_build ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
