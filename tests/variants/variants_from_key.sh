#!/bin/bash
# What variants answers from the key and a platform's records alone, with no
# file made, one behaviour per run: a submission's verdict, a trace naming
# an identity among every challenge's, and a challenge's manifest, each
# against what variants build and variants team make; nothing written.
# usage: variants_from_key.sh BEHAVIOUR VARIANTS SOLVE WORK
#   BEHAVIOUR: setup (the key, a build of three identities for each of three
#   challenges and their records, in WORK/shared), cleanup, or one of the
#   behaviours below
set -euo pipefail
behaviours=(submission_verdicts submission_refuses_what_it_cannot_judge trace_names_the_identity_from_the_key
  trace_from_the_key_refuses_a_wrong_command_line manifest_is_the_builds nothing_is_written)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 variants=$2 solve=$3 work=$4
python=${SYSTEM_PYTHON3:-python3}
source "$(dirname "$0")/variants_fixtures.sh"
shared=$work/shared

# Two challenges of one lead and tails of their own, and one of another lead.
declare -A patterns=(
  [c1]='ctfx{????????????_unwound_by_the_team20??}'
  [c2]='ctfx{????????????_second_of_three____19??}'
  [c3]='ctfy{????????????_third_of_three_____20??}'
)
records_tool() { "$python" "$tests/variants/platform_records.py" "$@"; }
every_challenge() { local c; for c in c1 c2 c3; do echo "$c=${patterns[$c]}=$shared/out-$c/manifest.json"; done; }

setup() {
  rm -rf "$work" && mkdir -p "$shared" && cd "$shared"
  "$variants" new-key key
  local c
  for c in c1 c2 c3; do
    printf 'ctfd:%s:t1\nctfd:%s:t2\nctfd:%s:t3\n' "$c" "$c" "$c" >"teams-$c"
    "$variants" build --teams "teams-$c" --key key --pattern "${patterns[$c]}" --out "out-$c" --jobs 3 >build.txt 2>&1 ||
      { cat build.txt; echo "FAIL the build of $c failed"; exit 1; }
  done
  records_tool records records.json $(every_challenge)
  records_tool records bare.json --without checker_sha256 --without archive_sha256 $(every_challenge)
}

# answer_of CHALLENGE IDENTITY: what variants team gives the identity.
answer_of() { "$variants" team --key "$shared/key" --pattern "${patterns[$1]}" --identity "$2"; }

# judged TEXT CHALLENGE IDENTITY: variants submission's verdict, TEXT
# submitted by IDENTITY of CHALLENGE.
judged() {
  SUBMITTED=$1 records_tool submission "$shared/records.json" "$2" "$3" | "$variants" submission --key "$shared/key"
}

submission_verdicts() {
  local a11 a12 a21 a23 a19 near11 near22
  a11=$(answer_of c1 ctfd:c1:t1) a12=$(answer_of c1 ctfd:c1:t2) a21=$(answer_of c2 ctfd:c2:t1)
  a23=$(answer_of c2 ctfd:c2:t3) a19=$(answer_of c1 ctfd:c1:t9)
  near11=$("$solve" --other "$shared/out-c1/1-ctfd-c1-t1/checker")
  near22=$("$solve" --other "$shared/out-c2/2-ctfd-c2-t2/checker")
  # A near miss may hold any printable byte: each text is named, not written, in the table.
  local spaced=" $a11"$'\t\n' worded="$a11 thanks" longer="${a12}xyz" short=${a11:0:41} other_lead="ctfq${a11:4}"
  local flag='{"verdict":"flag","challenge":' accepted='{"verdict":"accepted","challenge":'
  local none='{"verdict":"none","challenge":null,"identity":null,"exact":true}'
  # name | the variable holding the text submitted | the submitter's challenge and identity | the verdict
  local cases=(
    "its own flag|a11|c1 ctfd:c1:t1|$flag\"c1\",\"identity\":\"ctfd:c1:t1\",\"exact\":true}"
    "its own flag in white space|spaced|c1 ctfd:c1:t1|$flag\"c1\",\"identity\":\"ctfd:c1:t1\",\"exact\":true}"
    "its own flag and a word|worded|c1 ctfd:c1:t1|$flag\"c1\",\"identity\":\"ctfd:c1:t1\",\"exact\":false}"
    "an unlisted identity's own flag|a19|c1 ctfd:c1:t9|$flag\"c1\",\"identity\":\"ctfd:c1:t9\",\"exact\":true}"
    "another's flag of its challenge|a12|c1 ctfd:c1:t1|$flag\"c1\",\"identity\":\"ctfd:c1:t2\",\"exact\":true}"
    "a longer word that starts with another's flag|longer|c1 ctfd:c1:t1|$flag\"c1\",\"identity\":\"ctfd:c1:t2\",\"exact\":false}"
    "its own team's flag of another challenge|a21|c1 ctfd:c1:t1|$flag\"c2\",\"identity\":\"ctfd:c2:t1\",\"exact\":true}"
    "another team's flag of another challenge|a23|c3 ctfd:c3:t1|$flag\"c2\",\"identity\":\"ctfd:c2:t3\",\"exact\":true}"
    "a near miss of its own file|near11|c1 ctfd:c1:t1|$accepted\"c1\",\"identity\":\"ctfd:c1:t1\",\"exact\":true}"
    "a near miss of another's file|near22|c1 ctfd:c1:t1|$accepted\"c2\",\"identity\":\"ctfd:c2:t2\",\"exact\":true}"
    "too short|short|c1 ctfd:c1:t1|$none"
    "another lead|other_lead|c1 ctfd:c1:t1|$none"
  )
  local entry name text submitter expected said
  for entry in "${cases[@]}"; do
    IFS='|' read -r name text submitter expected <<<"$entry"
    # shellcheck disable=SC2086
    said=$(judged "${!text}" $submitter 2>&1) || fail "$name: status $?: $said"
    [ "$said" = "$expected" ] || fail "$name: $said, expected $expected"
  done
  ok_if_passed "each verdict names whose flag it is or whose file accepts it, as variants team and solve give them"
}

# status_and_one_line STATUS EXPECTED COMMAND...: exits STATUS with nothing
# on stdout and one line on stderr holding EXPECTED.
status_and_one_line() {
  local expected_status=$1 expected=$2 code=0
  shift 2
  "$@" >said.out 2>said.err || code=$?
  if [ $code -ne "$expected_status" ] || [ -s said.out ] || [ "$(wc -l <said.err)" -ne 1 ] ||
    ! grep -qF -- "$expected" said.err; then
    echo "status $code (expected $expected_status), stdout '$(cat said.out)', stderr '$(cat said.err)'"
    return 1
  fi
}

submission_refuses_what_it_cannot_judge() {
  cp -p "$shared/key" key
  head -c 16 key >short && chmod 600 short
  cp key open && chmod 644 open
  sed 's/"ctfx{????????????_unwound_by_the_team20??}"/"ctfx{abc}"/' "$shared/records.json" >bad-pattern.json
  SUBMITTED=x records_tool submission "$shared/records.json" c1 ctfd:c1:t1 >good.json
  SUBMITTED=x records_tool submission "$shared/records.json" c9 ctfd:c9:t1 >unknown.json
  SUBMITTED=x records_tool submission bad-pattern.json c1 ctfd:c1:t1 >bad.json
  printf '{"challenges": [' >cut.json
  # name | key | the submission | expected part of the one line
  local cases=(
    "not JSON|key|cut.json|standard input: not JSON: the text ends before the JSON does"
    "a bad pattern|key|bad.json|standard input: challenges[0].pattern: PATTERN is 9 bytes"
    "an unknown challenge|key|unknown.json|submitter.challenge \"c9\" is none of the challenges"
    "a short key|short|good.json|holds 16 bytes; a key is at least 32"
    "a key others read|open|good.json|others can read it"
    "no key|none|good.json|none"
  )
  local entry name keyfile input expected why
  for entry in "${cases[@]}"; do
    IFS='|' read -r name keyfile input expected <<<"$entry"
    why=$(status_and_one_line 2 "$expected" "$variants" submission --key "$keyfile" <"$input") || fail "$name: $why"
  done
  why=$(refused 2 "submission needs --key" "$variants" submission <good.json) || fail "no --key: $why"
  why=$(refused 2 "submission reads the submission on standard input, not from good.json" \
    "$variants" submission --key key good.json </dev/null) || fail "a file: $why"
  ok_if_passed "a submission that cannot be judged: status 2 and one line"
}

# trace_json RECORDS ARGUMENTS...: trace --json from the key, its status and
# its record; the same for the build's manifest of the challenge named by
# the variable MANIFEST_OF, when set.
trace_names_the_identity_from_the_key() {
  "$variants" stamp --answer 'ctfx{n0t_4ny_0n35_fl4g_unwound_by_th}2000}' --out no-one
  printf 'not a checker\n' >no-checker
  local checker=$shared/out-c2/2-ctfd-c2-t2/checker
  "$python" "$tests/variants/damaged_checker.py" flipped-code-byte "$checker" flipped
  local near
  near=$("$solve" --other "$checker")
  # name | status | verdict | identity and challenge (- for none) | how the evidence ends
  #   | standard input | arguments after "trace --json --key key"
  local byte='the team'"'"'s checker, byte for byte' changed="its bytes hold 12 of the team's 12 rule constants; a changed copy: 1 byte differs in .text"
  local cases=(
    "its checker|0|team|ctfd:c2:t2 c2|$byte|-|--records $shared/records.json $checker"
    "its archive|0|team|ctfd:c2:t2 c2|the team's checker.tar.gz, byte for byte|-|--records $shared/records.json $checker.tar.gz"
    "a changed copy|0|team|ctfd:c2:t2 c2|$changed|-|--records $shared/records.json flipped"
    "a changed copy on standard input|0|team|ctfd:c2:t2 c2|$changed|flipped|--records $shared/records.json -"
    "the records on standard input|0|team|ctfd:c2:t2 c2|$changed|$shared/records.json|--records - flipped"
    "its checker, no digest recorded|0|team|ctfd:c2:t2 c2|its bytes hold 12 of the team's 12 rule constants|-|--records $shared/bare.json $checker"
    "a changed copy, no digest recorded|0|team|ctfd:c2:t2 c2|$changed|-|--records $shared/bare.json flipped"
    "its answer|0|team|ctfd:c2:t2 c2|the team's flag|-|--records $shared/records.json --answer-env SUBMITTED"
    "a near miss|3|near-miss|ctfd:c2:t2 c2|the team's file accepts it, but it is not the team's flag|-|--records $shared/records.json --answer-env NEAR"
    "a checker of no identity|1|none|-|the file belongs to no team of these 3 challenges|-|--records $shared/records.json no-one"
    "a file that is no checker|1|none|-|no-checker: not an ELF file|-|--records $shared/records.json no-checker"
  )
  local check
  check=$(cat <<'CHECK'
import json, sys
verdict, identity, challenge, evidence = sys.argv[1:]
lines = sys.stdin.read().splitlines()
if len(lines) != 1:
    sys.exit(f"{len(lines)} lines on stdout: {lines}")
record = json.loads(lines[0])
expected = {"verdict": verdict, "challenge": None if challenge == "-" else challenge}
if identity != "-":
    line = int(identity.rsplit("t", 1)[1])
    expected.update(team=identity, line=line, folder=f"{line}-{identity.replace(':', '-')}")
got_evidence = record.pop("evidence", None)
if record != expected or not got_evidence or not got_evidence.endswith(evidence):
    sys.exit(f"the record {lines[0]}, expected {expected} with evidence ending {evidence!r}")
CHECK
  )
  local entry name expected_status verdict named evidence input arguments words code identity challenge
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expected_status verdict named evidence input arguments <<<"$entry"
    read -ra words <<<"$arguments"
    read -r identity challenge <<<"$named"
    [ "$input" = - ] && input=/dev/null
    code=0
    SUBMITTED=$(answer_of c2 ctfd:c2:t2) NEAR=$near \
      "$variants" trace --json --key "$shared/key" "${words[@]}" <"$input" >record.json 2>record.err || code=$?
    if [ $code -ne "$expected_status" ]; then
      fail "$name: status $code, expected $expected_status: $(cat record.json record.err)"
    elif ! "$python" -c "$check" "$verdict" "$identity" "${challenge:--}" "$evidence" <record.json; then
      fail "$name"
    fi
  done
  # The same team as trace names it from the build's manifest.
  for arguments in "$checker" flipped "--answer-env SUBMITTED"; do
    read -ra words <<<"$arguments"
    SUBMITTED=$(answer_of c2 ctfd:c2:t2) "$variants" trace --json --key "$shared/key" --records "$shared/records.json" \
      "${words[@]}" >from-key.json 2>/dev/null || true
    SUBMITTED=$(answer_of c2 ctfd:c2:t2) "$variants" trace --json --manifest "$shared/out-c2/manifest.json" \
      "${words[@]}" >from-manifest.json 2>/dev/null || true
    records_tool same-team from-key.json from-manifest.json || fail "$arguments: not the manifest's team"
  done
  # A person's line names the identity's challenge.
  "$variants" trace --key "$shared/key" --records "$shared/records.json" flipped >said.out 2>said.err ||
    fail "a changed copy: status $?"
  [ "$(cat said.out)" = "ctfd:c2:t2 (challenge 'c2')" ] || fail "the line names $(cat said.out)"
  grep -qF "variants: flipped: a changed copy of the file of team 'ctfd:c2:t2' (challenge 'c2'): 1 byte differs in .text" \
    said.err || fail "the changes: $(cat said.err)"
  ok_if_passed "trace from the key names the identity and its challenge, as trace names the team from the manifest"
}

trace_from_the_key_refuses_a_wrong_command_line() {
  cp -p "$shared/key" key
  printf '{"challenges": [' >cut.json
  local records=$shared/records.json checker=$shared/out-c1/1-ctfd-c1-t1/checker why
  # name | exit status | arguments after "trace" | expected part of stderr
  local cases=(
    "a manifest and records|2|--manifest $shared/out-c1/manifest.json --key key --records $records $checker|trace takes --manifest, or --key with --records, not both"
    "records without a key|2|--records $records $checker|trace needs --key with --records"
    "a key without records|2|--key key $checker|trace needs --records with --key"
    "two on standard input|2|--key key --records - -|trace reads standard input for one of --records, --answer-file and FILE"
    "records and an answer on standard input|2|--key key --records - --answer-file -|trace reads standard input for one of"
    "records that are not JSON|1|--key key --records cut.json $checker|cut.json: not JSON: the text ends before the JSON does"
    "no such records|1|--key key --records none.json $checker|none.json"
    "no such key|1|--key none --records $records $checker|none"
  )
  local entry name code arguments expected words
  for entry in "${cases[@]}"; do
    IFS='|' read -r name code arguments expected <<<"$entry"
    read -ra words <<<"$arguments"
    why=$(refused "$code" "$expected" "$variants" trace "${words[@]}" </dev/null) || fail "$name: $why"
  done
  ok_if_passed "trace from the key refuses a wrong command line with the usage, and bad records in one line"
}

manifest_is_the_builds() {
  local c why
  for c in c1 c2 c3; do
    "$variants" manifest --key "$shared/key" --records "$shared/records.json" --challenge "$c" >"manifest-$c.json" ||
      fail "$c: status $?"
    cmp -s "manifest-$c.json" "$shared/out-$c/manifest.json" || fail "$c: the manifest is not the build's, byte for byte"
  done
  "$variants" trace --manifest manifest-c3.json "$shared/out-c3/3-ctfd-c3-t3/checker.tar.gz" >said.out ||
    fail "trace does not read the manifest back: status $?"
  [ "$(cat said.out)" = "ctfd:c3:t3 (line 3, folder 3-ctfd-c3-t3)" ] || fail "trace read back $(cat said.out)"
  # An identity with a digest missing has no file to trace: left out, the
  # others keep their lines.
  records_tool records partial.json --without archive_sha256@ctfd:c1:t2 $(every_challenge)
  "$variants" manifest --key "$shared/key" --records partial.json --challenge c1 >partial-c1.json ||
    fail "partial: status $?"
  "$python" - "$shared/out-c1/manifest.json" partial-c1.json <<'CHECK' || fail "the identity without its digest"
import json, sys
built, partial = (json.load(open(path)) for path in sys.argv[1:])
expected = [team for team in built["teams"] if team["team"] != "ctfd:c1:t2"]
if partial != {"generator": built["generator"], "teams": expected}:
    sys.exit(f"{partial}, expected the build's without ctfd:c1:t2")
CHECK
  cp -p "$shared/key" key
  why=$(refused 1 "no challenge is named 'c9'" "$variants" manifest --key key --records "$shared/records.json" \
    --challenge c9) || fail "an unknown challenge: $why"
  why=$(refused 2 "manifest needs --challenge" "$variants" manifest --key key --records "$shared/records.json") ||
    fail "no challenge: $why"
  ok_if_passed "a challenge's manifest is the build's, byte for byte, and trace reads it back"
}

# Each run in a folder that takes no write, as the current folder and
# $TMPDIR (a read-only tmpfs in a mount namespace of its own as root, else a
# folder of mode 0555), and under strace where it is found: no file opened
# to be written, nor made, renamed or removed.
nothing_is_written() {
  mkdir here
  local checker=$shared/out-c1/2-ctfd-c1-t2/checker
  "$python" "$tests/variants/damaged_checker.py" flipped-code-byte "$checker" flipped
  SUBMITTED=$(answer_of c1 ctfd:c1:t2) records_tool submission "$shared/records.json" c1 ctfd:c1:t1 >submission.json
  # standard input | arguments
  local runs=(
    "submission.json|submission --key $shared/key"
    "/dev/null|trace --json --key $shared/key --records $shared/records.json $PWD/flipped"
    "$shared/records.json|trace --json --key $shared/key --records - $PWD/flipped"
    "flipped|trace --json --key $shared/key --records $shared/bare.json -"
    "/dev/null|manifest --key $shared/key --records $shared/records.json --challenge c1"
  )
  local confined=(bash -c 'chmod 555 "$1" && cd "$1" && shift && exec "$@"' confined "$PWD/here")
  if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
    confined=(unshare --mount bash -c 'mount -t tmpfs -o ro,size=1m tmpfs "$1" && cd "$1" && shift && exec "$@"'
      confined "$PWD/here")
  fi
  local tracer=()
  [ -n "$(command -v strace)" ] && tracer=(strace -f -qq -o "$PWD/strace.log" -e trace=%file,memfd_create)
  local entry input arguments words code
  for entry in "${runs[@]}"; do
    IFS='|' read -r input arguments <<<"$entry"
    read -ra words <<<"$arguments"
    rm -f strace.log
    code=0
    TMPDIR=$PWD/here "${confined[@]}" "${tracer[@]}" "$variants" "${words[@]}" <"$input" >run.out 2>run.err || code=$?
    if [ $code -ne 0 ] || [ ! -s run.out ]; then
      fail "$arguments: status $code: $(cat run.out run.err)"
    elif [ -e strace.log ] &&
      grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|^[0-9]+ +(mkdir|rename|unlink|link|symlink|truncate|creat|memfd_create)' \
        strace.log >written.log; then
      fail "$arguments: $(head -3 written.log)"
    fi
  done
  chmod 755 here
  [ -z "$(ls -A here)" ] || fail "the folder holds $(ls -A here)"
  [ ${#tracer[@]} -gt 0 ] || echo "strace is not found: only the folder is looked at"
  ok_if_passed "submission, trace from the key and manifest write nothing, in a folder that takes no write"
}

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
