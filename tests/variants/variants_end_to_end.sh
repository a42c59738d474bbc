#!/bin/bash
# variants build and trace from the outside, one behaviour per run: refused
# inputs write nothing; a small set with names that would make bad paths is
# proven, traced, identical to ordinary builds, the same on every run and
# under any umask, with no trace of the key; adding a team changes no other
# team's files; a run stopped midway, killed, out of disk space or unable to
# prove a team leaves nothing behind, and a later run clears what a killed
# one left.
# usage: variants_end_to_end.sh BEHAVIOUR VARIANTS SOLVE SOURCE WORK [CMAKE_ARGS...]
#   BEHAVIOUR: setup (the key, the teams and the small set, in WORK/shared),
#   ordinary_builds (two teams' files built the ordinary way, in
#   WORK/shared), cleanup, or one of the behaviours below
#   CMAKE_ARGS: the settings of the tree under test, for the ordinary builds
#   compared with
set -euo pipefail
behaviours=(
  ordinary_builds refuses_bad_input proves_the_small_set csv_cells_are_no_formulas key_in_no_file
  trace_finds_the_team trace_names_the_team_of_an_input_that_is_no_flag trace_refuses_what_no_team_has
  trace_takes_the_answer_from_a_variable_or_standard_input trace_gives_one_json_record
  trace_names_the_team_of_a_changed_copy trace_names_the_team_of_a_rewritten_rule
  trace_reads_every_wrapping_it_may_come_in trace_reads_every_checker_an_archive_holds
  trace_searches_several_manifests
  trace_refuses_a_damaged_manifest trace_refuses_a_manifest_in_which_two_teams_are_alike
  status_line_only_on_a_terminal same_bytes_and_modes_under_any_umask adding_a_team_changes_no_other_team
  a_stopped_run_leaves_nothing a_run_clears_what_a_killed_one_left refuses_a_working_folder_a_run_holds
  refuses_a_working_folder_without_a_lock a_failed_proof_leaves_nothing a_full_disk_leaves_nothing
  the_ordinary_builds_files
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
source "$(dirname "$0")/../support/build_tree.sh"
behaviour=$1 variants=$2 solve=$3
shift 3
nested_build_args "$@"
python=${SYSTEM_PYTHON3:-python3}
source "$src/tests/variants/variants_fixtures.sh"
shared=$work/shared out=$work/shared/out
ulimit -c 0  # the checkers that abort on purpose leave no core

pattern='ctfx{????????????_fixed_part_of_the_}20??}'
# The teams whose files are compared with ordinary builds.
ordinary=(1-alpha 4-rm-rf)

# A run leaves OUT and nothing else beside it, or nothing at all.
nothing_written() { [ ! -e "$1" ] && ! compgen -G "$(dirname "$1")/.$(basename "$1").tmp-*" >/dev/null; }
answer_of() { "$python" "$tests/variants/variants_manifest.py" "$out/manifest.json" field "$1" "$2"; }
# with_key_and_teams: the behaviour's folder gets the shared key and teams.
with_key_and_teams() { cp -p "$shared/key" "$shared/teams" .; }
# many: a teams file long enough to stop a run midway.
many() { for n in $(seq 1 64); do echo "team $n"; done >many; }

setup() {
  rm -rf "$work" && mkdir -p "$shared" && cd "$shared"
  "$variants" new-key key
  printf '%s\n' 'Alpha' '../x' '' '; rm -rf ~' 'Ünïcødé 🏁' '/etc' '=HYPERLINK("x")' >teams
  "$variants" build --teams teams --key key --pattern "$pattern" --out out --jobs 3 >build.txt 2>&1 ||
    { cat build.txt; echo "FAIL the build of the small set failed"; exit 1; }
}

ordinary_builds() {
  for folder in "${ordinary[@]}"; do
    rm -rf "$shared/ordinary-$folder"
    start_build "the ordinary build of $folder" "$src" "$shared/ordinary-$folder" \
      "-DANSWER=$(answer_of "$folder" answer)" "-DRULE_SEED=$(answer_of "$folder" rule_seed)"
  done
  wait_builds || exit 1
}

# --- refused inputs: one line on stderr (or the usage), nothing written -------
refuses_bad_input() {
  with_key_and_teams
  printf '\n\n' >empty
  printf 'red\nblue\nred\n' >duplicate
  printf 'Red Team\nRED\xc2\xa0TEAM\n' >alike
  printf 'red\nbl\tue\n' >control
  printf 'red\n\xc3\x28\n' >invalid
  head -c 16 key >short && chmod 600 short
  head -c 4097 /dev/urandom >long && chmod 600 long
  cp key shared && chmod 644 shared
  mkdir existing
  # name | exit status | arguments after "build" | expected part of stderr
  local cases=(
    "unknown option|2|--frobnicate 1 --teams teams --key key --pattern $pattern --out o|unknown option --frobnicate"
    "missing option|2|--teams teams --key key --out o|build needs --pattern"
    "the old --template|2|--teams teams --key key --template $pattern --out o|unknown option --template"
    "empty teams|1|--teams empty --key key --pattern $pattern --out o|teams empty: the teams file names no team"
    "duplicate team|1|--teams duplicate --key key --pattern $pattern --out o|line 3: the same team as line 1"
    "names that read alike|1|--teams alike --key key --pattern $pattern --out o|line 2: the same team as line 1"
    "control character|1|--teams control --key key --pattern $pattern --out o|line 2: holds the control character U+0009"
    "invalid UTF-8|1|--teams invalid --key key --pattern $pattern --out o|line 2: not valid UTF-8 at byte 1"
    "missing teams|1|--teams nowhere --key key --pattern $pattern --out o|teams nowhere: No such file or directory"
    "lead in pattern|1|--teams teams --key key --pattern ct?x{????????????_fixed_part_of_the_}20??} --out o|PATTERN position 2 holds '?'"
    "pattern too weak|1|--teams teams --key key --pattern ctfx{????????_fixed_part_of_the_body}2026} --out o|47.8 bits; at least 48 are needed"
    "pattern off the form|1|--teams teams --key key --pattern ctfx{????????????_fixed_part_of_the_}2a??} --out o|PATTERN position 38 holds 'a'"
    "missing key|1|--teams teams --key nokey --pattern $pattern --out o|key nokey: No such file or directory"
    "short key|1|--teams teams --key short --pattern $pattern --out o|key short: holds 16 bytes"
    "key over 4096 bytes|1|--teams teams --key long --pattern $pattern --out o|key long: holds 4097 bytes; a key is at most 4096"
    "shared key|1|--teams teams --key shared --pattern $pattern --out o|key shared: others can read it"
    "existing OUT|1|--teams teams --key key --pattern $pattern --out existing|exists; a run never writes over one"
    "OUT in a missing folder|1|--teams teams --key key --pattern $pattern --out no/such/o|does not exist"
    "no jobs|1|--teams teams --key key --pattern $pattern --out o --jobs 0|--jobs takes a whole number"
    "more than 9999 jobs|1|--teams teams --key key --pattern $pattern --out o --jobs 10000|--jobs takes a whole number from 1 to 9999, not '10000'"
    "--from not a checker|1|--teams teams --key key --pattern $pattern --out o --from /bin/true|/bin/true: not a base checker"
    "--from missing|1|--teams teams --key key --pattern $pattern --out o --from nowhere|nowhere: No such file or directory"
  )
  # build_refused NAME STATUS ARGUMENTS EXPECTED: nothing written.
  build_refused() {
    local words
    read -ra words <<<"$3"
    refused "$2" "$4" "$variants" build "${words[@]}" || return
    nothing_written o && nothing_written no/such/o && [ -z "$(ls -A existing)" ] ||
      { echo "something was written"; return 1; }
  }
  each_case refused build_refused "${cases[@]}"
  # 9999, the most the refusal allows, is taken (and starts no more workers than teams).
  printf 'solo\n' >one
  "$variants" build --teams one --key key --pattern "$pattern" --out most-jobs --jobs 9999 >/dev/null 2>err.txt ||
    fail "--jobs 9999: $(cat err.txt)"
  # An empty OUT is refused as such, not by an exception from a path library.
  if why=$(refused 1 "OUT is empty" "$variants" build --teams teams --key key --pattern "$pattern" --out ''); then
    echo "ok   refused: an empty OUT"
  else
    fail "an empty OUT: $why"
  fi
  if why=$(refused 1 "exists; a key is never overwritten" "$variants" new-key key); then
    echo "ok   refused: new-key over a key"
  else
    fail "new-key over a key: $why"
  fi
  [ "$(stat -c %a key)" = 600 ] || fail "the key's mode is $(stat -c %a key)"
}

# --- the small set, proven ---------------------------------------------------
proves_the_small_set() {
  [ "$(cat "$shared/build.txt")" = "variants: 6 teams built and proven in $out" ] ||
    fail "unexpected output: $(cat "$shared/build.txt")"
  compgen -G "$shared/.out.tmp-*" >/dev/null && fail "a temporary folder was left beside OUT"
  "$python" "$tests/variants/small_set_check.py" "$out" "$shared/key" teams || status=1
  (cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"
}
csv_cells_are_no_formulas() { "$python" "$tests/variants/small_set_check.py" "$out" "$shared/key" csv || status=1; }
key_in_no_file() { "$python" "$tests/variants/small_set_check.py" "$out" "$shared/key" key || status=1; }

# --- trace ------------------------------------------------------------------------
# as_traced FOLDER: what trace prints for the team in FOLDER of the small set.
as_traced() { echo "$(answer_of "$1" team) (line $(answer_of "$1" line), folder $1)"; }
# trace_is FOLDER ARGUMENTS...: trace names that team on stdout, status 0.
trace_is() {
  local expected got
  expected=$(as_traced "$1")
  shift
  got=$("$variants" trace --manifest "$out/manifest.json" "$@") && [ "$got" = "$expected" ] ||
    fail "trace $*: '$got', expected '$expected'"
}
trace_finds_the_team() {
  trace_is 2-x "$out/2-x/checker"
  trace_is 2-x "$out/2-x/checker.tar.gz"
  # The archive packed again by another tool: other bytes, the same checker.
  "$python" "$tests/variants/repack_archive.py" "$out/1-alpha/checker" checker repacked.tar.gz
  cmp -s repacked.tar.gz "$out/1-alpha/checker.tar.gz" && fail "the repacked archive is the same file"
  trace_is 1-alpha repacked.tar.gz 2>repacked.err
  [ -s repacked.err ] && fail "the repacked archive of the team's own checker: $(cat repacked.err)"
  trace_is 5-n-c-d --answer "$(answer_of 5-n-c-d answer)"
  # As a submission box may pass it on: white space around, a CRLF after.
  trace_is 5-n-c-d --answer "  "$'\t'"$(answer_of 5-n-c-d answer)"$'\r\n'
  ok_if_passed "trace by file, by archive, by a repacked archive, by answer: the name, line and folder"
}

# An input the team's file accepts that is not its flag: the solver's second answer.
trace_names_the_team_of_an_input_that_is_no_flag() {
  local other why
  other=$("$solve" --other "$out/4-rm-rf/checker")
  accepts "$out/4-rm-rf/checker" "$other" || fail "the solver's second answer is not accepted"
  if why=$(refused 3 "team '; rm -rf ~' (line 4, folder 4-rm-rf) accepts this input, but it is not that team's flag" \
    "$variants" trace --manifest "$out/manifest.json" --answer "$other"); then
    [ "$(wc -l <refused.err)" -eq 1 ] || fail "trace of an accepted input that is no flag: $(cat refused.err)"
    echo "ok   trace of an accepted input that is no flag: status 3, the team named"
  else
    fail "trace of an accepted input that is no flag: $why"
  fi
}

# Inputs of no team, and inputs that are no checker: one line, status 1.
trace_refuses_what_no_team_has() {
  with_key_and_teams
  "$variants" stamp --answer 'ctfx{n0t_4ny_t34m5_fl4g_fixed_part_0}2000}' --out no-team
  printf 'not a tar\n' | gzip -n >not-a-tar.gz
  printf '\x1f\x8b\x08\x00broken' >broken.gz
  "$python" "$tests/variants/repack_archive.py" teams readme no-checker.tar.gz
  mkfifo fifo
  cp "$src/tests/checker/special_answer.txt" .  # named from here: the arguments below are split at spaces
  # Wrappings trace does not read, by their signatures.
  printf '7z\xbc\xaf\x27\x1c\x00\x04rest' >checker.7z
  printf 'Rar!\x1a\x07\x01\x00rest' >checker.rar
  (cd "$out/2-x" && zip -q -P secret "$OLDPWD/encrypted.zip" checker)
  # Nine tars, each holding the next: one more than trace unwraps.
  "$python" - "$out/2-x/checker" <<'NESTED'
import gzip, io, sys, tarfile
data = open(sys.argv[1], "rb").read()
for level in range(9):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        entry = tarfile.TarInfo("checker" if level == 0 else "checker.tar")
        entry.size = len(data)
        archive.addfile(entry, io.BytesIO(data))
    data = buffer.getvalue()
open("too-deep.tar", "wb").write(data)
# Nine gzip layers: each counts as a tar does.
data = open(sys.argv[1], "rb").read()
for level in range(9):
    data = gzip.compress(data, mtime=0)
open("too-deep.gz", "wb").write(data)
# A tar whose only entry named checker is a symbolic link.
with tarfile.open("only-a-link.tar", "w") as archive:
    entry = tarfile.TarInfo("checker")
    entry.type, entry.linkname = tarfile.SYMTYPE, "/bin/sh"
    archive.addfile(entry)
# A header that claims more than a checker may be, with nothing after it.
entry = tarfile.TarInfo("checker")
entry.size = 300 << 20
open("huge-entry.tar", "wb").write(entry.tobuf(tarfile.USTAR_FORMAT))
NESTED
  # A stream that says nothing of its length until it runs past the limit
  # (not of zeros: those read as an empty tar).
  { yes || true; } | head -c 300M | gzip -1 >huge-stream.gz  # yes ends on SIGPIPE
  # Zeros, which read as an empty tar: too large all the same.
  head -c 300M /dev/zero | gzip -1 >zeros.gz
  local unknowns=(
    "an answer of no team|the answer belongs to no team|--answer ctfx{000000000000_fixed_part_of_the_}2000}"
    "a text file|special_answer.txt:|special_answer.txt"
    "the key|key:|key"
    "a checker of no team|no-team: the file belongs to no team|no-team"
    "gzip of no tar|not-a-tar.gz:|not-a-tar.gz"
    "a broken gzip|broken.gz: cannot unwrap its gzip:|broken.gz"
    "a 7z archive|checker.7z: a 7z archive, which trace does not read|checker.7z"
    "a RAR archive|checker.rar: a RAR archive, which trace does not read|checker.rar"
    "an encrypted zip|encrypted.zip: an encrypted zip, which trace does not read|encrypted.zip"
    "nine wrappings|too-deep.tar: wrapped more than 8 deep|too-deep.tar"
    "nine gzip layers|too-deep.gz: wrapped more than 8 deep|too-deep.gz"
    "a bomb of zeros|zeros.gz: its gzip unwraps to more than the 268435456 bytes a checker may be|zeros.gz"
    "a link named checker|only-a-link.tar: the archive holds no entry named checker that is a file (checker is a symbolic link|only-a-link.tar"
    "an entry larger than a checker|huge-entry.tar: the entry checker is 314572800 bytes, more than the 268435456 a checker may be|huge-entry.tar"
    "a stream larger than a checker|huge-stream.gz: its gzip unwraps to more than the 268435456 bytes a checker may be|huge-stream.gz"
    "an archive without a checker|the archive holds no entry named checker|no-checker.tar.gz"
    "a FIFO|fifo: a FIFO, not a file|fifo"
    "a missing file|nowhere: No such file or directory|nowhere"
  )
  # trace_refused NAME EXPECTED ARGUMENTS: one line, status 1.
  trace_refused() {
    local words
    read -ra words <<<"$3"
    # A FIFO must be refused, not read until a writer comes.
    refused 1 "$2" timeout 10 "$variants" trace --manifest "$out/manifest.json" "${words[@]}"
  }
  each_case "trace refuses" trace_refused "${unknowns[@]}"
}

# A copy changed after it left: the team is still named (stdout, status 0),
# and one line on stderr says it was changed and where.
# traced_as_changed NAME FOLDER EXPECTED FILE
traced_as_changed() {
  local name=$1 folder=$2 expected=$3 file=$4 code=0 team
  team=$(answer_of "$folder" team)
  "$variants" trace --manifest "$out/manifest.json" "$file" >changed.out 2>changed.err || code=$?
  if [ $code -ne 0 ] || [ "$(cat changed.out)" != "$(as_traced "$folder")" ] || [ "$(wc -l <changed.err)" -ne 1 ] ||
    ! grep -qF -- "$file: a changed copy of the file of team '$team' (line" changed.err ||
    ! grep -qF -- "$expected" changed.err; then
    fail "trace of $name: status $code, stdout '$(cat changed.out)', stderr '$(cat changed.err)'"
  else
    echo "ok   trace names the team of $name"
  fi
}
trace_names_the_team_of_a_changed_copy() {
  with_key_and_teams
  local answer seed
  answer=$(answer_of 1-alpha answer) seed=$(answer_of 1-alpha rule_seed)
  # The team's own seed with one gate byte other: the team's file but for that byte.
  "$variants" stamp --answer "x${answer:1}" --rule-seed "$seed" --out lead-changed
  [ "$(cmp -l lead-changed "$out/1-alpha/checker" | wc -l)" -eq 1 ] || fail "lead-changed differs in more than one byte"
  local digit=$(((${answer:40:1} + 1) % 10))  # the answer form holds a digit there
  "$variants" stamp --answer "${answer:0:40}$digit${answer:41}" --rule-seed "$seed" --out tail-changed
  # A gate byte no one can type: the solver gives no answer for it.
  cp lead-changed lead-untypable
  local at
  at=$(cmp -l lead-changed "$out/1-alpha/checker" | awk '{print $1 - 1}') || true  # cmp: status 1, they differ
  printf ' ' | dd of=lead-untypable bs=1 seek="$at" conv=notrunc status=none
  without_section_headers lead-untypable lead-untypable-no-sections
  # The comparison of lead byte 0 (cmp byte [reg], imm8: 80 ModRM imm)
  # made a nop of the same length: the gate no longer reads as one, the rule does.
  cp lead-changed gate-unreadable
  [ "$(od -An -tx1 -j $((at - 2)) -N1 gate-unreadable | tr -d " ")" = 80 ] || fail "lead byte 0 is not compared by an 80 /7 ib here"
  printf '\x0f\x1f\x00' | dd of=gate-unreadable bs=1 seek=$((at - 2)) conv=notrunc status=none
  "$python" "$tests/variants/damaged_checker.py" changed-constant "$out/1-alpha/checker" constant-changed
  # The team's body under a rule of another seed: no constant is the team's.
  "$variants" stamp --answer "$answer" --rule-seed 12345 --out rule-redrawn
  # Bytes no reading of the gate or rule sees.
  local damage
  for damage in flipped-code-byte note-changed section-headers-rewritten bytes-appended; do
    "$python" "$tests/variants/damaged_checker.py" "$damage" "$out/1-alpha/checker" "$damage"
  done
  without_section_headers "$out/1-alpha/checker" no-section-headers
  strip --remove-section=.comment -o restripped "$out/1-alpha/checker"
  cmp -s restripped "$out/1-alpha/checker" && fail "the re-stripped copy is the same file"
  # Where the toolchain left no .comment, strip only lays the sections out again.
  local restripped_says="it has no section .comment"
  readelf -SW "$out/1-alpha/checker" | grep -qF ' .comment ' || restripped_says="bytes differ in the section headers"
  local cases=(
    "a copy with a lead byte changed|lead byte 0 is 'x', the team's is 'c'|lead-changed"
    "a copy with a tail byte changed|tail byte 3 is '$digit', the team's is '${answer:40:1}'|tail-changed"
    "a copy with a lead byte no one can type|lead byte 0 is 0x20, the team's is 'c'|lead-untypable"
    "such a copy without section headers|lead byte 0 is 0x20, the team's is 'c'|lead-untypable-no-sections"
    "a copy with a rule constant changed|rule constant X1 is|constant-changed"
    "a copy whose gate cannot be read|its gate cannot be read (the gate compares 9 answer bytes|gate-unreadable"
    "a copy with every constant redrawn|none of the rule's 12 constants is the team's; the body it accepts is|rule-redrawn"
    "a copy with a code byte flipped|: 1 byte differs in .text; evidence: its bytes hold 12 of the team's 12|flipped-code-byte"
    "a copy with a note changed|: 1 byte differs in .note|note-changed"
    "a copy whose section headers were rewritten| bytes differ in the section headers; evidence|section-headers-rewritten"
    "a copy with bytes appended|: 16 bytes follow the end of the team's file; evidence|bytes-appended"
    "a copy without section headers (read through its program headers)|: 5 bytes differ in the ELF header; evidence|no-section-headers"
    "a copy stripped again|$restripped_says|restripped"
  )
  local entry name expected file
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expected file <<<"$entry"
    traced_as_changed "$name" 1-alpha "$expected" "$file"
  done
  # Two teams whose answers differ only in the tail share a body: a copy
  # known by its body alone cannot tell them apart.
  local shared_body why
  shared_body=$("$python" -c 'import json, sys; print(json.dumps(sys.argv[1]))' "${answer:0:40}$digit${answer:41}")
  "$python" "$tests/variants/variants_manifest.py" "$out/manifest.json" set one-body.json 1 answer "$shared_body"
  if why=$(refused 1 "rule-redrawn: the file matches the teams 'Alpha' and '../x' alike" \
    "$variants" trace --manifest one-body.json rule-redrawn); then
    echo "ok   trace refuses a copy two teams' bodies match alike"
  else
    fail "trace of a copy two teams' bodies match: $why"
  fi
}

# Every wrapping a copy may travel in, nested too: the checker inside is traced.
trace_reads_every_wrapping_it_may_come_in() {
  local checker=$out/2-x/checker
  gzip -n -c "$checker" >checker.gz
  gzip -n -c "$out/2-x/checker.tar.gz" >checker.tar.gz.gz
  tar -cf checker.tar -C "$out/2-x" checker
  tar -cJf checker.tar.xz -C "$out/2-x" checker
  tar -cjf checker.tar.bz2 -C "$out/2-x" checker
  (cd "$out/2-x" && zip -q -X "$OLDPWD/checker.zip" checker)
  (cd "$out/2-x" && zip -q -X "$OLDPWD/package.zip" checker.tar.gz)
  # Eight levels, the most: six gzip layers around the .tar.gz.
  cp "$out/2-x/checker.tar.gz" eight-levels
  for _ in 1 2 3 4 5 6; do gzip -n -c eight-levels >eight-levels.gz && mv eight-levels.gz eight-levels; done
  mkdir -p folder/sub && cp "$checker" folder/sub/checker && tar -cf in-a-folder.tar folder
  # A changed copy, wrapped: traced, with its change named.
  "$variants" stamp --answer "x$(answer_of 2-x answer | cut -c2-)" --rule-seed "$(answer_of 2-x rule_seed)" \
    --out changed && xz -c changed >changed.xz
  local file
  for file in checker.gz checker.tar.gz.gz checker.tar checker.tar.xz checker.tar.bz2 checker.zip package.zip \
    in-a-folder.tar eight-levels; do
    trace_is 2-x "$file"
  done
  traced_as_changed "a changed copy in an .xz" 2-x "lead byte 0 is 'x'" changed.xz
  ok_if_passed "trace reads .gz, .tar.gz.gz, .tar, .tar.xz, .tar.bz2, .zip, a .zip of the .tar.gz, a checker in a folder, 8 levels"
}

# The answer from a variable the command line names, from standard input or
# a file: never in the process list.
trace_takes_the_answer_from_a_variable_or_standard_input() {
  local answer other why
  answer=$(answer_of 6-etc answer)
  SUBMITTED="  $answer"$'\r' trace_is 6-etc --answer-env SUBMITTED
  got=$(printf '%s\r\n' "$answer" | "$variants" trace --manifest "$out/manifest.json" --answer-file -) &&
    [ "$got" = "$(as_traced 6-etc)" ] || fail "trace --answer-file -: '$got'"
  printf '%s\n' "$answer" >submitted.txt
  trace_is 6-etc --answer-file submitted.txt
  other=$("$solve" --other "$out/6-etc/checker")
  if ! why=$(SUBMITTED=$other refused 3 "team '/etc' (line 6, folder 6-etc) accepts this input" \
    "$variants" trace --manifest "$out/manifest.json" --answer-env SUBMITTED); then
    fail "a near miss from --answer-env: $why"
  fi
  # name | status | arguments after "trace --manifest M" | expected part of stderr
  local cases=(
    "an unset variable|1|--answer-env NOT_SET_HERE|the variable NOT_SET_HERE is not set"
    "an empty file|1|--answer-file empty.txt|empty.txt: holds no answer"
    "two sources|2|--answer-env SUBMITTED --answer-file -|trace takes one FILE, or one of --answer-env"
    "a file and an answer|2|--answer-env SUBMITTED $out/6-etc/checker|trace takes one FILE, or one of --answer-env"
  )
  : >empty.txt
  local entry name code arguments expected words
  for entry in "${cases[@]}"; do
    IFS='|' read -r name code arguments expected <<<"$entry"
    read -ra words <<<"$arguments"
    why=$(SUBMITTED=$answer refused "$code" "$expected" "$variants" trace --manifest "$out/manifest.json" "${words[@]}") ||
      fail "$name: $why"
  done
  "$variants" trace --help | grep -qF -- "--answer TEXT       the answer itself (it shows in the process list)" ||
    fail "trace --help does not say that --answer shows in the process list"
  ok_if_passed "trace takes the answer from --answer-env and --answer-file (a path or -); refusals and near misses as with --answer"
}

# --json: one object on stdout, the same statuses.
trace_gives_one_json_record() {
  with_key_and_teams
  "$variants" stamp --answer 'ctfx{n0t_4ny_t34m5_fl4g_fixed_part_0}2000}' --out no-team
  "$python" "$tests/variants/damaged_checker.py" flipped-code-byte "$out/4-rm-rf/checker" flipped
  local other code
  other=$("$solve" --other "$out/4-rm-rf/checker")
  # name | status | verdict | folder (- for none) | how the evidence ends | arguments after "trace --json --manifest M"
  local cases=(
    "a team's checker|0|team|4-rm-rf|the team's checker, byte for byte|$out/4-rm-rf/checker"
    "a team's archive|0|team|4-rm-rf|the team's checker.tar.gz, byte for byte|$out/4-rm-rf/checker.tar.gz"
    "a changed copy|0|team|4-rm-rf|its bytes hold 12 of the team's 12 rule constants; a changed copy: 1 byte differs in .text|flipped"
    "a team's answer|0|team|4-rm-rf|the team's flag|--answer-env SUBMITTED"
    "a near miss|3|near-miss|4-rm-rf|the team's file accepts it, but it is not the team's flag|--answer-env NEAR"
    "an answer of no team|1|none|-|the answer belongs to no team of this manifest|--answer ctfx{000000000000_fixed_part_of_the_}2000}"
    "a checker of no team|1|none|-|the file belongs to no team of this manifest|no-team"
    "a file that is no checker|1|none|-|no-checker: not an ELF file|no-checker"
  )
  printf 'not a checker\n' >no-checker
  local entry name expected_status verdict folder evidence arguments words check
  check=$(cat <<'CHECK'
import json, sys
manifest, verdict, folder, evidence = sys.argv[1:]
lines = sys.stdin.read().splitlines()
if len(lines) != 1:
    sys.exit(f"{len(lines)} lines on stdout: {lines}")
record = json.loads(lines[0])
expected = {"verdict": verdict, "manifest": manifest}
if folder != "-":
    team = [t for t in json.load(open(manifest))["teams"] if t["folder"] == folder][0]
    expected.update(team=team["team"], line=team["line"], folder=folder)
got_evidence = record.pop("evidence", None)
if record != expected or not got_evidence or not got_evidence.endswith(evidence):
    sys.exit(f"the record {lines[0]}, expected {expected} with evidence ending {evidence!r}")
CHECK
)
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expected_status verdict folder evidence arguments <<<"$entry"
    read -ra words <<<"$arguments"
    code=0
    SUBMITTED=$(answer_of 4-rm-rf answer) NEAR=$other \
      "$variants" trace --json --manifest "$out/manifest.json" "${words[@]}" >record.json 2>record.err || code=$?
    if [ $code -ne "$expected_status" ]; then
      fail "--json of $name: status $code, expected $expected_status: $(cat record.json record.err)"
    elif ! "$python" -c "$check" "$out/manifest.json" "$verdict" "$folder" "$evidence" <record.json; then
      fail "--json of $name"
    else
      echo "ok   trace --json of $name: status $code, $(cat record.json)"
    fi
  done
}

# aborts_on CHECKER ANSWER: the checker's unwinder gives up on the rule and
# aborts (LLVM's libunwind on a DW_OP_nop: "DWARF opcode not implemented").
aborts_on() {
  local code=0
  printf '%s\n' "$2" | "./$1" >/dev/null 2>&1 || code=$?
  [ $code -eq 134 ]
}

# Rules rewritten so that they no longer read as a verdict rule, but still
# accept the team's answer: the team's constants still stand in the bytes.
trace_names_the_team_of_a_rewritten_rule() {
  local answer
  answer=$(answer_of 1-alpha answer)
  # damage | accepts the team's answer | two expected parts of the stderr line
  # (how many bytes of a constant differ depends on the key drawn)
  local cases=(
    "swapped-terms|yes|its rule cannot be read (the r12 rule is not a verdict rule: its operations differ); |bytes differ in .eh_frame; evidence: its bytes hold 12 of the team's 12 rule constants"
    "merged-constants|yes|the team's X1, Y1 do not stand in it; |bytes differ in .eh_frame; evidence: its bytes hold 10 of the team's 12"
    "broken-uleb|no|the team's X2, Y3 do not stand in it; 2 bytes differ in .eh_frame|; evidence: its bytes hold 10 of the team's 12"
  )
  local entry damage accepted expected more
  for entry in "${cases[@]}"; do
    IFS='|' read -r damage accepted expected more <<<"$entry"
    "$python" "$tests/variants/damaged_checker.py" "$damage" "$out/1-alpha/checker" "$damage"
    # An unwinder that evaluates no DW_OP_nop (LLVM's) says no to the merged
    # rule: the copy is then no working copy, but trace must name it all the same.
    if [ "$accepted" = yes ] && ! accepts "$damage" "$answer"; then
      if [ "$damage" = merged-constants ] && aborts_on "$damage" "$answer"; then
        echo "note $damage: this build's unwinder evaluates no DW_OP_nop, so the copy says no"
      else
        fail "$damage: the rewritten copy no longer accepts the team's answer"
      fi
    fi
    traced_as_changed "a rule rewritten: $damage" 1-alpha "$expected" "$damage"
    grep -qF -- "$more" changed.err || fail "a rule rewritten: $damage: $(cat changed.err)"
  done
  # Six constants of each of two teams: neither is named.
  local why
  "$python" "$tests/variants/damaged_checker.py" mixed-constants "$out/1-alpha/checker" "$out/2-x/checker" mixed
  if why=$(refused 1 "mixed: the file matches the teams 'Alpha' and '../x' alike" \
    "$variants" trace --manifest "$out/manifest.json" mixed); then
    echo "ok   trace refuses a copy with six constants of each of two teams"
  else
    fail "a copy with six constants of each of two teams: $why"
  fi
}

# Every checker an archive holds is traced: one team's, or refused naming each.
trace_reads_every_checker_an_archive_holds() {
  "$python" - "$out" <<'ARCHIVES'
import io, sys, tarfile, zipfile
out = sys.argv[1]
alpha, x = (open(f"{out}/{folder}/checker", "rb").read() for folder in ("1-alpha", "2-x"))
x_package = open(f"{out}/2-x/checker.tar.gz", "rb").read()
def tar(name, entries):
    with tarfile.open(name, "w") as archive:
        for path, data in entries:
            entry = tarfile.TarInfo(path)
            if isinstance(data, str):
                entry.type, entry.linkname = tarfile.SYMTYPE, data
                archive.addfile(entry)
            else:
                entry.size, entry.mode = len(data), 0o755
                archive.addfile(entry, io.BytesIO(data))
tar("two-teams.tar", [("checker", alpha), ("checker", x)])
tar("two-folders.tar", [("a/checker", alpha), ("b/checker", alpha)])
tar("a-link.tar", [("checker", "a/checker"), ("a/checker", alpha)])
tar("other-names.tar", [("checker-README.txt", b"run ./checker\n"), ("checker-old.tar.gz", x_package),
                        ("checker.txt", b"notes\n"), ("checker", alpha)])
tar("one-not-a-checker.tar", [("checker", alpha), ("b/checker", b"#!/bin/sh\necho yes\n")])
with zipfile.ZipFile("two-teams.zip", "w") as archive:
    archive.writestr("a/checker", alpha)
    archive.writestr("b/checker", x)
ARCHIVES
  # Whatever tar x or unzip leaves, both are named.
  local alpha_is="is of team 'Alpha' (line 1, folder 1-alpha)" x_is="is of team '../x' (line 2, folder 2-x)"
  local cases=(
    "two teams' checkers in a tar|two-teams.tar: holds 2 checkers that do not name one team: entry 1 (checker) $alpha_is; entry 2 (checker) $x_is"
    "two teams' checkers in a zip|two-teams.zip: holds 2 checkers that do not name one team: entry 1 (a/checker) $alpha_is; entry 2 (b/checker) $x_is"
    "a checker and a file of that name that is none|one-not-a-checker.tar: holds 2 checkers that do not name one team: entry 1 (checker) $alpha_is; entry 2 (b/checker): not an ELF file"
  )
  local entry name expected why file
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expected <<<"$entry"
    file=${expected%%:*}
    if why=$(refused 1 "$expected" "$variants" trace --manifest "$out/manifest.json" "$file"); then
      echo "ok   trace refuses $name, naming each"
    else
      fail "$name: $why"
    fi
  done
  # One team's in two folders; a link named checker, or other names that
  # begin with it, are passed over.
  for file in two-folders.tar a-link.tar other-names.tar; do
    trace_is 1-alpha "$file" 2>"$file.err"
    [ -s "$file.err" ] && fail "$file: $(cat "$file.err")"
  done
  ok_if_passed "trace names the one team of a checker in two folders, and passes over a link and checker-README.txt"
}

# Late teams built into a manifest of their own: both manifests searched.
trace_searches_several_manifests() {
  with_key_and_teams
  printf 'Late Team\n' >late
  "$variants" build --teams late --key key --pattern "$pattern" --out late-out --jobs 1 >/dev/null
  local both=(--manifest "$out/manifest.json" --manifest late-out/manifest.json) got why
  got=$("$variants" trace "${both[@]}" late-out/1-late-team/checker) &&
    [ "$got" = "Late Team (line 1, folder 1-late-team, of late-out/manifest.json)" ] ||
    fail "a late team's file: '$got'"
  got=$("$variants" trace "${both[@]}" --answer "$(answer_of 2-x answer)") &&
    [ "$got" = "../x (line 2, folder 2-x, of $out/manifest.json)" ] || fail "a first team's answer: '$got'"
  got=$("$variants" trace --json "${both[@]}" late-out/1-late-team/checker.tar.gz) &&
    [[ $got == *'"folder":"1-late-team","manifest":"late-out/manifest.json"'* ]] || fail "--json of a late team: '$got'"
  # One manifest given twice names its teams once.
  got=$("$variants" trace --manifest "$out/manifest.json" "${both[@]}" --answer "$(answer_of 2-x answer)") &&
    [ "$got" = "../x (line 2, folder 2-x, of $out/manifest.json)" ] || fail "a manifest given twice: '$got'"
  got=$("$variants" trace "${both[@]}" --answer 'ctfx{000000000000_fixed_part_of_the_}2000}' 2>&1) || true
  [ "$got" = "variants: the answer belongs to no team of these 2 manifests" ] || fail "an answer of no team: '$got'"
  # The same answer for two teams of different manifests: reported.
  "$python" "$tests/variants/variants_manifest.py" "$out/manifest.json" set renamed.json 1 team '"Renamed"'
  if why=$(refused 1 "renamed.json: teams[1] ('Renamed') share an answer" \
    "$variants" trace "${both[@]}" --manifest renamed.json --answer "$(answer_of 2-x answer)"); then
    grep -qF "$out/manifest.json: teams[1] ('../x') and " refused.err || fail "the first team is not named: $(cat refused.err)"
  else
    fail "two manifests giving one answer to two teams: $why"
  fi
  ok_if_passed "trace searches every manifest given, names the manifest, and refuses two teams of one answer"
}

# changed_manifests "NAME|INDEX KEY JSON"...: NAME.json, the small set's
# manifest with teams[INDEX][KEY] set (see variants_manifest.py).
changed_manifests() {
  local entry name change index key value
  for entry in "$@"; do
    IFS='|' read -r name change <<<"$entry"
    read -r index key value <<<"$change"
    "$python" "$tests/variants/variants_manifest.py" "$out/manifest.json" set "$name.json" "$index" "$key" "$value"
  done
}
# manifests_refused "NAME|EXPECTED"...: trace with NAME.json exits 1 with
# one line "NAME.json: EXPECTED", in words of its own, not a library's.
manifests_refused() {
  local entry name expected why
  for entry in "$@"; do
    IFS='|' read -r name expected <<<"$entry"
    if why=$(refused 1 "$name.json: $expected" "$variants" trace --manifest "$name.json" "$out/2-x/checker"); then
      if grep -qiE 'json\.exception|stoull|basic_string|what\(\)' refused.err; then
        fail "the refusal of the manifest $name shows a library's words: $(cat refused.err)"
      else
        echo "ok   trace refuses the manifest $name"
      fi
    else
      fail "trace with the manifest $name: $why"
    fi
  done
}

# A damaged manifest: one line naming the file and what is wrong, status 1.
trace_refuses_a_damaged_manifest() {
  printf '{"teams": [' >truncated.json
  printf '{"teams":\n x}' >syntax.json
  : >empty.json
  printf '[]' >list.json
  printf '{"teams": 3}' >teams-number.json
  printf '{"teams": []}' >no-teams.json
  printf '{"teams": [7]}' >team-number.json
  changed_manifests \
    "no-seed|0 rule_seed drop" \
    "seed-letters|0 rule_seed \"12x\"" \
    "seed-too-large|1 rule_seed \"18446744073709551616\"" \
    "seed-number|1 rule_seed 5" \
    "seed-signed|1 rule_seed \"-1\"" \
    "line-text|2 line \"x\"" \
    "line-negative|2 line -3" \
    "name-number|0 team 7" \
    "answer-short|3 answer \"ctfx{}\"" \
    "no-checker-hash|3 checker_sha256 drop" \
    "hash-short|3 checker_sha256 \"c0ffee\"" \
    "hash-upper|3 archive_sha256 \"$(printf 'A%.0s' {1..64})\""
  manifests_refused \
    "truncated|not JSON: the text ends before the JSON does" \
    "syntax|not JSON: a syntax error at line 2, column 2" \
    "empty|not JSON: the file is empty" \
    "list|not a variants manifest: no \"teams\" list" \
    "teams-number|not a variants manifest: no \"teams\" list" \
    "no-teams|the manifest names no team" \
    "team-number|teams[0] is not an object" \
    "no-seed|teams[0] has no \"rule_seed\"" \
    "seed-letters|teams[0].rule_seed is \"12x\", not an unsigned 64-bit number in decimal" \
    "seed-too-large|teams[1].rule_seed is \"18446744073709551616\", not an unsigned 64-bit number in decimal" \
    "seed-number|teams[1].rule_seed is not a string" \
    "seed-signed|teams[1].rule_seed is \"-1\", not an unsigned 64-bit number in decimal" \
    "line-text|teams[2].line is not a whole number" \
    "line-negative|teams[2].line is not a whole number" \
    "name-number|teams[0].team is not a string" \
    "answer-short|teams[3].answer is 6 bytes, not the 42 of an answer" \
    "no-checker-hash|teams[3] has no \"checker_sha256\"" \
    "hash-short|teams[3].checker_sha256 is not 64 lower-case hex digits" \
    "hash-upper|teams[3].archive_sha256 is not 64 lower-case hex digits"
}

# Two teams that share a name, answer, seed or SHA-256: trace would name
# whichever came first, so the manifest is refused.
trace_refuses_a_manifest_in_which_two_teams_are_alike() {
  changed_manifests \
    "shared-answer|4 answer @1.answer" \
    "shared-seed|4 rule_seed @2.rule_seed" \
    "shared-checker-hash|4 checker_sha256 @0.checker_sha256" \
    "archive-hash-is-a-checker-hash|4 archive_sha256 @2.checker_sha256" \
    "shared-name|5 team @0.team" \
    "own-hash|3 archive_sha256 @3.checker_sha256"
  manifests_refused \
    "shared-answer|teams[1] and teams[4] share an answer" \
    "shared-seed|teams[2] and teams[4] share a rule seed" \
    "shared-checker-hash|teams[0] and teams[4] share a SHA-256" \
    "archive-hash-is-a-checker-hash|teams[2] and teams[4] share a SHA-256" \
    "shared-name|teams[0] and teams[5] share a team name" \
    "own-hash|teams[3] gives its checker and its archive one SHA-256"
}

# --- a status line on a terminal, none elsewhere ---------------------------------
status_line_only_on_a_terminal() {
  if ! command -v script >/dev/null; then
    skip_behaviour "no script(1) here to give the run a terminal"
  fi
  with_key_and_teams
  # Handed over in the environment: the paths may hold any quote.
  VARIANTS=$variants PATTERN=$pattern \
    script -qec '"$VARIANTS" build --teams teams --key key --pattern "$PATTERN" --out on-a-terminal --jobs 2' \
    /dev/null >terminal.txt </dev/null || fail "the build on a terminal failed"
  grep -qE $'\[6/6\] [0-9.]+ teams/s, [0-9]+ s left' terminal.txt ||
    fail "no status line on a terminal: $(tr '\r\033' '|~' <terminal.txt)"
  grep -q "teams/s" "$shared/build.txt" && fail "a status line where the output is no terminal"
  ok_if_passed "a status line on a terminal, none in a file"
}

# --- determinism under any umask, the modes, and a team added --------------------
same_bytes_and_modes_under_any_umask() {
  with_key_and_teams
  (umask 000 && "$variants" build --teams teams --key key --pattern "$pattern" --out open-umask --jobs 2 >/dev/null)
  (umask 077 && "$variants" build --teams teams --key key --pattern "$pattern" --out closed-umask --jobs 2 >/dev/null)
  local again
  for again in open-umask closed-umask; do
    diff -r "$out" "$again" >/dev/null || fail "a second run ($again) differs"
  done
  "$python" "$tests/variants/output_modes.py" "$out" open-umask closed-umask || status=1
  ok_if_passed "the same bytes and modes under the umask given, 000 and 077: OUT 0700, manifests 0600, checker 0755, archive 0644"
}

adding_a_team_changes_no_other_team() {
  with_key_and_teams
  cp teams more && printf 'Late Team\n' >>more
  "$variants" build --teams more --key key --pattern "$pattern" --out more-out --jobs 4 >/dev/null
  local folder
  for folder in 1-alpha 2-x 4-rm-rf 5-n-c-d 6-etc 7-hyperlink-x; do
    diff -r "$out/$folder" "more-out/$folder" >/dev/null || fail "adding a team changed $folder"
  done
  ok_if_passed "adding a team changes no other team's files"
}

# --- stopped midway --------------------------------------------------------------
# midway PID OUT: waits until the run has written a team's files into its folder.
midway() {
  for _ in $(seq 1 600); do
    compgen -G ".$2.tmp-*/*-team-*/checker.tar.gz" >/dev/null && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

a_stopped_run_leaves_nothing() {
  with_key_and_teams
  many
  local signal pid code expected
  for signal in TERM INT HUP; do
    "$variants" build --teams many --key key --pattern "$pattern" --out stopped --jobs 2 >/dev/null 2>err.txt &
    pid=$!
    midway $pid stopped || fail "SIG$signal: the run never reached midway"
    kill -"$signal" $pid
    code=0
    wait $pid || code=$?
    expected=$((128 + $(kill -l "$signal")))
    if [ $code -ne $expected ] || ! nothing_written stopped; then
      fail "SIG$signal: status $code (expected $expected), left: $(ls -a)"
    elif [ "$(wc -l <err.txt)" -ne 1 ] || ! grep -qF "nothing was kept" err.txt; then
      fail "SIG$signal: stderr $(cat err.txt)"
    else
      echo "ok   SIG$signal midway: status $code, nothing left ($(cat err.txt))"
    fi
  done
}

# Killed midway, a run cannot clean up: the next run into the same OUT does.
a_run_clears_what_a_killed_one_left() {
  with_key_and_teams
  many
  "$variants" build --teams many --key key --pattern "$pattern" --out killed --jobs 2 >/dev/null 2>&1 &
  local pid=$! left
  midway $pid killed || fail "SIGKILL: the run never reached midway"
  kill -KILL $pid
  { wait $pid; } 2>/dev/null || true
  left=$(compgen -G ".killed.tmp-*" || true)
  if [ -z "$left" ] || [ ! -d "$left" ]; then
    fail "SIGKILL: no working folder was left to clear"
  elif ! "$variants" build --teams teams --key key --pattern "$pattern" --out killed >out.txt 2>err.txt; then
    fail "the run after a killed one failed: $(cat err.txt)"
  elif ! grep -qF "variants: removed $PWD/$left, left by a run that was killed" err.txt || [ -e "$left" ]; then
    fail "the run after a killed one did not clear $left: $(cat err.txt)"
  else
    diff -r "$out" killed >/dev/null || fail "the run after a killed one differs"
    echo "ok   a run clears the working folder a killed run left ($(cat err.txt))"
  fi
}

# A working folder whose lock a run holds is that run's: refused, kept.
refuses_a_working_folder_a_run_holds() {
  with_key_and_teams
  mkdir .locked.tmp-test && touch .locked.tmp-test/.lock
  # The holder becomes the sleep, so ending it ends the lock and nothing lingers.
  (exec 9<>.locked.tmp-test/.lock && flock 9 && exec sleep 300) &
  local holder=$! why
  for _ in $(seq 1 100); do
    flock -n .locked.tmp-test/.lock true || break
    sleep 0.05
  done
  if why=$(refused 1 "a run into $PWD/locked is going on: it holds $PWD/.locked.tmp-test/.lock" \
    "$variants" build --teams teams --key key --pattern "$pattern" --out locked); then
    [ -e .locked.tmp-test/.lock ] && [ ! -e locked ] || fail "a locked working folder was touched"
    echo "ok   refused: a run into OUT holds its working folder's lock"
  else
    fail "a locked working folder: $why"
  fi
  kill $holder
  wait $holder || true
}

# One without a lock may be a run between its last two steps: refused, kept.
refuses_a_working_folder_without_a_lock() {
  with_key_and_teams
  mkdir .locked.tmp-test
  local why
  if why=$(refused 1 "$PWD/.locked.tmp-test is left from an earlier run and holds no lock; remove it" \
    "$variants" build --teams teams --key key --pattern "$pattern" --out locked); then
    [ -d .locked.tmp-test ] && [ ! -e locked ] || fail "a working folder without a lock was touched"
    echo "ok   refused: a working folder without a lock, with a line saying to remove it"
  else
    fail "a working folder without a lock: $why"
  fi
}

# --- a proof that fails ---------------------------------------------------------------
# Base checkers whose every stamped file fails one step of the proof on its
# answer, so the first team is not proven: one in which the thrown verdict
# finds no handler (the file aborts), one that prints another word for yes.
a_failed_proof_leaves_nothing() {
  with_key_and_teams
  local placeholder='base{placeholder_body_of_base_checker0000}'
  "$variants" stamp --answer "$placeholder" --out sound-base
  # damage | what the refusal says after "its file is not proven: "
  local cases=(
    "without_landing_pads|it was killed by signal"
    "without_its_yes|it does not accept its answer"
  )
  local entry damage reason why
  for entry in "${cases[@]}"; do
    IFS='|' read -r damage reason <<<"$entry"
    "$damage" sound-base "$damage-base"
    if accepts "$damage-base" "$placeholder"; then
      fail "$damage: the damaged base checker still says yes"
    elif ! why=$(refused 1 "team 'Alpha' (line 1): its file is not proven: $reason" \
      "$variants" build --teams teams --key key --pattern "$pattern" --out unproven --from "$damage-base" --jobs 1); then
      fail "$damage: $why"
    elif ! nothing_written unproven; then
      fail "$damage: a failed proof left something"
    else
      echo "ok   a failed proof ($damage): the first team named, nothing left ($(cat refused.err))"
    fi
  done
}

# --- out of disk space (needs root to mount a small tmpfs) -----------------------
a_full_disk_leaves_nothing() {
  small_folder 24m "cannot mount a small tmpfs here"
  with_key_and_teams
  many
  local code=0 left
  "$variants" build --teams many --key key --pattern "$pattern" --out small/full --jobs 2 >/dev/null 2>err.txt || code=$?
  left=$(ls -A small)
  umount small
  if [ $code -ne 1 ] || [ -n "$left" ] || [ "$(wc -l <err.txt)" -ne 1 ] || ! grep -qF "No space left on device" err.txt; then
    fail "a full disk: status $code, left: $left, stderr: $(cat err.txt)"
  else
    echo "ok   a full disk: status $code, nothing left ($(cat err.txt))"
  fi
}

# --- the same files as ordinary builds ------------------------------------------
the_ordinary_builds_files() {
  local folder file
  for folder in "${ordinary[@]}"; do
    for file in checker checker.tar.gz; do
      cmp "$shared/ordinary-$folder/dist/$file" "$out/$folder/$file" || fail "$folder/$file differs from an ordinary build"
    done
  done
  ok_if_passed "two teams' files are byte for byte the ordinary build's"
}

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  # The fixture of the_ordinary_builds_files: its files stay in WORK/shared.
  ordinary_builds) ordinary_builds ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
