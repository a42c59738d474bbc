#!/bin/bash
# variants build and trace from the outside: refused inputs write nothing; a
# small set with names that would make bad paths is proven, traced,
# identical to ordinary builds, the same on every run and under any umask,
# with no trace of the key; adding a team changes no other team's files; a
# run stopped midway, killed, out of disk space or unable to prove a team
# leaves nothing behind, and a later run clears what a killed one left.
# usage: variants_end_to_end.sh VARIANTS SOLVE SOURCE WORK [CMAKE_ARGS...]
#   CMAKE_ARGS: the settings of the tree under test, for the ordinary builds
#   compared with
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
variants=$1 solve=$2
shift 2
nested_builds "$@"
python=${SYSTEM_PYTHON3:-python3}
source "$src/tests/variants_fixtures.sh"
cd "$work"
ulimit -c 0  # the checkers that abort on purpose leave no core

"$variants" new-key key
template='ctfx{????????????_fixed_part_of_the_}20??}'
printf '%s\n' 'Alpha' '../x' '' '; rm -rf ~' 'Ünïcødé 🏁' '/etc' '=HYPERLINK("x")' >teams

# A run leaves OUT and nothing else beside it, or nothing at all.
nothing_written() { [ ! -e "$1" ] && ! compgen -G "$(dirname "$1")/.$(basename "$1").tmp-*" >/dev/null; }

# --- refused inputs: one line on stderr (or the usage), nothing written -------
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
cases=(
  "unknown option|2|--frobnicate 1 --teams teams --key key --template $template --out o|unknown option --frobnicate"
  "missing option|2|--teams teams --key key --out o|build needs --template"
  "empty teams|1|--teams empty --key key --template $template --out o|teams empty: the teams file names no team"
  "duplicate team|1|--teams duplicate --key key --template $template --out o|line 3: the same team as line 1"
  "names that read alike|1|--teams alike --key key --template $template --out o|line 2: the same team as line 1"
  "control character|1|--teams control --key key --template $template --out o|line 2: holds the control character U+0009"
  "invalid UTF-8|1|--teams invalid --key key --template $template --out o|line 2: not valid UTF-8 at byte 1"
  "missing teams|1|--teams nowhere --key key --template $template --out o|teams nowhere: No such file or directory"
  "lead in template|1|--teams teams --key key --template ct?x{????????????_fixed_part_of_the_}20??} --out o|TEMPLATE position 2 holds '?'"
  "template too weak|1|--teams teams --key key --template ctfx{????????_fixed_part_of_the_body}2026} --out o|47.8 bits; at least 48 are needed"
  "template off the form|1|--teams teams --key key --template ctfx{????????????_fixed_part_of_the_}2a??} --out o|TEMPLATE position 38 holds 'a'"
  "missing key|1|--teams teams --key nokey --template $template --out o|key nokey: No such file or directory"
  "short key|1|--teams teams --key short --template $template --out o|key short: holds 16 bytes"
  "key over 4096 bytes|1|--teams teams --key long --template $template --out o|key long: holds 4097 bytes; a key is at most 4096"
  "shared key|1|--teams teams --key shared --template $template --out o|key shared: others can read it"
  "existing OUT|1|--teams teams --key key --template $template --out existing|exists; a run never writes over one"
  "OUT in a missing folder|1|--teams teams --key key --template $template --out no/such/o|does not exist"
  "no jobs|1|--teams teams --key key --template $template --out o --jobs 0|--jobs takes a whole number"
  "--from not a checker|1|--teams teams --key key --template $template --out o --from /bin/true|/bin/true: not a template checker"
  "--from missing|1|--teams teams --key key --template $template --out o --from nowhere|nowhere: No such file or directory"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name code arguments expected <<<"$entry"
  read -ra words <<<"$arguments"
  if ! why=$(refused "$code" "$expected" "$variants" build "${words[@]}"); then
    fail "$name: $why"
  elif ! nothing_written o || ! nothing_written no/such/o || [ -n "$(ls -A existing)" ]; then
    fail "$name: something was written"
  else
    echo "ok   refused: $name"
  fi
done
# An empty OUT is refused as such, not by an exception from a path library.
if why=$(refused 1 "OUT is empty" "$variants" build --teams teams --key key --template "$template" --out ''); then
  echo "ok   refused: an empty OUT"
else
  fail "an empty OUT: $why"
fi
why=$(refused 1 "exists; a key is never overwritten" "$variants" new-key key) || fail "new-key over a key: $why"
[ "$(stat -c %a key)" = 600 ] || fail "the key's mode is $(stat -c %a key)"

# --- a small set, proven and traced -----------------------------------------
"$variants" build --teams teams --key key --template "$template" --out out --jobs 3 >build.txt 2>&1 ||
  { cat build.txt; fail "the build failed"; exit 1; }
[ "$(cat build.txt)" = "variants: 6 teams built and proven in $work/out" ] || fail "unexpected output: $(cat build.txt)"
compgen -G ".out.tmp-*" >/dev/null && fail "a temporary folder was left beside OUT"

answer_of() { "$python" -c 'import json,sys; print([t for t in json.load(open(sys.argv[1]))["teams"] if t["folder"]==sys.argv[2]][0][sys.argv[3]])' out/manifest.json "$1" "$2"; }

# Two teams' files against ordinary builds, in the background meanwhile.
ordinary=(1-alpha 4-rm-rf)
ordinary_builds=()
for folder in "${ordinary[@]}"; do
  build_tree "$src" "$work/ordinary-$folder" "-DANSWER=$(answer_of "$folder" answer)" \
    "-DRULE_SEED=$(answer_of "$folder" rule_seed)" &
  ordinary_builds+=($!)
done

"$python" - "$work/out" "$work/key" <<'PY' || status=1
import base64, csv, hashlib, io, json, os, subprocess, sys, tarfile
out, key = sys.argv[1], open(sys.argv[2], "rb").read()
manifest = json.load(open(os.path.join(out, "manifest.json")))
teams = manifest["teams"]
failures = []
names = [t["team"] for t in teams]
if names != ["Alpha", "../x", "; rm -rf ~", "Ünïcødé 🏁", "/etc", '=HYPERLINK("x")']:
    failures.append(f"teams {names}")
if sorted(os.listdir(out)) != sorted([t["folder"] for t in teams] + ["SHA256SUMS", "manifest.csv", "manifest.json"]):
    failures.append(f"OUT holds {sorted(os.listdir(out))}")
if len({t["answer"] for t in teams}) != len(teams):
    failures.append("two teams share an answer")
if len({t["checker_sha256"] for t in teams} | {t["archive_sha256"] for t in teams}) != 2 * len(teams):
    failures.append("two files are the same")
for i, t in enumerate(teams):
    folder = t["folder"]
    if "/" in folder or folder.startswith(".") or not folder.isascii() or " " in folder:
        failures.append(f"folder {folder!r} of {t['team']!r}")
    if sorted(os.listdir(os.path.join(out, folder))) != ["checker", "checker.tar.gz"]:
        failures.append(f"{folder} holds {os.listdir(os.path.join(out, folder))}")
    checker = os.path.join(out, folder, "checker")
    data = open(checker, "rb").read()
    if hashlib.sha256(data).hexdigest() != t["checker_sha256"]:
        failures.append(f"{folder}: checker_sha256")
    if hashlib.sha256(open(checker + ".tar.gz", "rb").read()).hexdigest() != t["archive_sha256"]:
        failures.append(f"{folder}: archive_sha256")
    with tarfile.open(checker + ".tar.gz") as archive:
        member = archive.getmember("checker")
        if member.mode != 0o755 or member.uid or member.gid or member.mtime or archive.extractfile(member).read() != data:
            failures.append(f"{folder}: the archive")
    answer = t["answer"].encode()
    run = subprocess.run([checker], input=answer + b"\n", capture_output=True)
    if run.stdout != answer + b"\nyes \n1":
        failures.append(f"{folder}: does not accept its answer")
    other = teams[(i + 1) % len(teams)]["answer"].encode()
    if b"yes" in subprocess.run([checker], input=other + b"\n", capture_output=True).stdout:
        failures.append(f"{folder}: accepts another team's answer")

# A spreadsheet must not run a team's name as a formula; the JSON keeps it.
rows = list(csv.DictReader(io.StringIO(open(os.path.join(out, "manifest.csv"), newline="").read())))
cells = {row["folder"]: row["team"] for row in rows}
if cells.get("7-hyperlink-x") != "'=HYPERLINK(\"x\")" or cells.get("1-alpha") != "Alpha":
    failures.append(f"manifest.csv team cells {cells}")
if [row["answer"] for row in rows] != [t["answer"] for t in teams]:
    failures.append("manifest.csv and manifest.json list other answers")

# The key in any encoding a careless writer might use, in every file and
# in every file inside each archive.
encodings = {
    "raw": key,
    "hex": key.hex().encode(),
    "HEX": key.hex().upper().encode(),
    "base64": base64.b64encode(key).rstrip(b"="),
    "urlsafe base64": base64.urlsafe_b64encode(key).rstrip(b"="),
}
def search(name, data):
    for encoding, text in encodings.items():
        if text in data:
            failures.append(f"{name} holds the key ({encoding})")
searched = 0
for root, _, files in os.walk(out):
    for name in files:
        path = os.path.join(root, name)
        search(path, open(path, "rb").read())
        searched += 1
        if name.endswith(".tar.gz"):
            with tarfile.open(path) as archive:
                for member in archive.getmembers():
                    search(f"{path}:{member.name}", archive.extractfile(member).read())
if searched != 3 + 2 * len(teams):
    failures.append(f"searched {searched} files")
for f in failures:
    print("FAIL", f)
if not failures:
    print("ok   six teams: folders, files, hashes, archives, answers; CSV cells; no key anywhere in any encoding")
sys.exit(1 if failures else 0)
PY
(cd out && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"

# --- trace ------------------------------------------------------------------------
trace_is() {
  local expected=$1
  shift
  local got
  got=$("$variants" trace --manifest out/manifest.json "$@") && [ "$got" = "$expected" ] ||
    fail "trace $*: '$got', expected '$expected'"
}
trace_is '../x' out/2-x/checker
trace_is '../x' out/2-x/checker.tar.gz
strip --remove-section=.comment -o restripped out/4-rm-rf/checker
cmp -s restripped out/4-rm-rf/checker && fail "the re-stripped copy is the same file"
trace_is '; rm -rf ~' restripped
# The archive packed again by another tool: other bytes, the same checker.
"$python" -c '
import sys, tarfile
with tarfile.open(sys.argv[2], "w:gz") as archive:
    archive.add(sys.argv[1], arcname="checker")' out/1-alpha/checker repacked.tar.gz
cmp -s repacked.tar.gz out/1-alpha/checker.tar.gz && fail "the repacked archive is the same file"
trace_is 'Alpha' repacked.tar.gz
without_section_headers out/6-etc/checker no-section-headers
got=$("$variants" trace --manifest out/manifest.json no-section-headers 2>&1) || true
[ "$got" = /etc ] ||
  fail "trace of a copy without section headers (read through its program headers): '$got', expected '/etc'"
trace_is 'Ünïcødé 🏁' --answer "$(answer_of 5-n-c-d answer)"
# As a submission box may pass it on: white space around, a CRLF after.
trace_is 'Ünïcødé 🏁' --answer "  "$'\t'"$(answer_of 5-n-c-d answer)"$'\r\n'
echo "ok   trace by file, by archive, by a re-stripped copy, by a repacked archive, by a copy without section headers, by answer"

# An input the team's file accepts that is not its flag: the solver's second answer.
other=$("$solve" --other out/4-rm-rf/checker)
accepts out/4-rm-rf/checker "$other" || fail "the solver's second answer is not accepted"
if why=$(refused 3 "team '; rm -rf ~' (line 4) accepts this input, but it is not that team's flag" \
  "$variants" trace --manifest out/manifest.json --answer "$other"); then
  [ "$(wc -l <refused.err)" -eq 1 ] || fail "trace of an accepted input that is no flag: $(cat refused.err)"
  echo "ok   trace of an accepted input that is no flag: status 3, the team named"
else
  fail "trace of an accepted input that is no flag: $why"
fi

# Inputs of no team, and inputs that are no checker: one line, status 1.
"$variants" stamp --answer 'ctfx{n0t_4ny_t34m5_fl4g_fixed_part_0}2000}' --out no-team
printf 'not a tar\n' | gzip -n >not-a-tar.gz
printf '\x1f\x8b\x08\x00broken' >broken.gz
"$python" -c '
import sys, tarfile
with tarfile.open(sys.argv[2], "w:gz") as archive:
    archive.add(sys.argv[1], arcname="readme")' teams no-checker.tar.gz
mkfifo fifo
cp "$src/tests/special_answer.txt" .  # named from here: the arguments below are split at spaces
unknowns=(
  "an answer of no team|the answer belongs to no team|--answer ctfx{000000000000_fixed_part_of_the_}2000}"
  "a text file|special_answer.txt:|special_answer.txt"
  "the key|key:|key"
  "a checker of no team|no-team: the file belongs to no team|no-team"
  "gzip of no tar|not-a-tar.gz:|not-a-tar.gz"
  "a broken gzip|broken.gz: not a readable .tar.gz|broken.gz"
  "an archive without a checker|the archive holds no entry named checker|no-checker.tar.gz"
  "a FIFO|fifo: a FIFO, not a file|fifo"
  "a missing file|nowhere: No such file or directory|nowhere"
)
for entry in "${unknowns[@]}"; do
  IFS='|' read -r name expected arguments <<<"$entry"
  read -ra words <<<"$arguments"
  # A FIFO must be refused, not read until a writer comes.
  if why=$(refused 1 "$expected" timeout 10 "$variants" trace --manifest out/manifest.json "${words[@]}"); then
    echo "ok   trace refuses $name"
  else
    fail "trace of $name: $why"
  fi
done

# --- a status line on a terminal, none elsewhere ---------------------------------
if command -v script >/dev/null; then
  # Handed over in the environment: the paths may hold any quote.
  VARIANTS=$variants TEMPLATE=$template \
    script -qec '"$VARIANTS" build --teams teams --key key --template "$TEMPLATE" --out on-a-terminal --jobs 2' \
    /dev/null >terminal.txt </dev/null || fail "the build on a terminal failed"
  grep -qE $'\[6/6\] [0-9.]+ teams/s, [0-9]+ s left' terminal.txt ||
    fail "no status line on a terminal: $(tr '\r\033' '|~' <terminal.txt)"
  grep -q "teams/s" build.txt && fail "a status line where the output is no terminal"
  echo "ok   a status line on a terminal, none in a file"
fi

# --- determinism under any umask, the modes, and a team added --------------------
(umask 000 && "$variants" build --teams teams --key key --template "$template" --out open-umask --jobs 2 >/dev/null)
(umask 077 && "$variants" build --teams teams --key key --template "$template" --out closed-umask --jobs 2 >/dev/null)
for again in open-umask closed-umask; do
  diff -r out "$again" >/dev/null || fail "a second run ($again) differs"
done
"$python" - out open-umask closed-umask <<'PY' || status=1
import os, stat, sys
failures = []
def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)
for out in sys.argv[1:]:
    expected = {out: 0o700}
    for name in ("manifest.json", "manifest.csv", "SHA256SUMS"):
        expected[os.path.join(out, name)] = 0o600
    for entry in os.scandir(out):
        if entry.is_dir():
            expected[entry.path] = 0o755
            expected[os.path.join(entry.path, "checker")] = 0o755
            expected[os.path.join(entry.path, "checker.tar.gz")] = 0o644
    for path, mode in sorted(expected.items()):
        if mode_of(path) != mode:
            failures.append(f"{path}: mode {mode_of(path):o}, expected {mode:o}")
for f in failures:
    print("FAIL", f)
if not failures:
    print("ok   the same bytes and modes under the umask given, 000 and 077: OUT 0700, manifests 0600, checker 0755, archive 0644")
sys.exit(1 if failures else 0)
PY
cp teams more && printf 'Late Team\n' >>more
"$variants" build --teams more --key key --template "$template" --out more-out --jobs 4 >/dev/null
for folder in 1-alpha 2-x 4-rm-rf 5-n-c-d 6-etc 7-hyperlink-x; do
  diff -r "out/$folder" "more-out/$folder" >/dev/null || fail "adding a team changed $folder"
done
echo "ok   adding a team changes no other team's files"

# --- stopped midway --------------------------------------------------------------
for n in $(seq 1 64); do echo "team $n"; done >many
# midway PID OUT: waits until the run has written a team's files into its folder.
midway() {
  for _ in $(seq 1 600); do
    compgen -G ".$2.tmp-*/*-team-*/checker.tar.gz" >/dev/null && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
for signal in TERM INT; do
  "$variants" build --teams many --key key --template "$template" --out stopped --jobs 2 >/dev/null 2>err.txt &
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

# Killed midway, a run cannot clean up: the next run into the same OUT does.
"$variants" build --teams many --key key --template "$template" --out killed --jobs 2 >/dev/null 2>&1 &
pid=$!
midway $pid killed || fail "SIGKILL: the run never reached midway"
kill -KILL $pid
{ wait $pid; } 2>/dev/null || true
left=$(compgen -G ".killed.tmp-*" || true)
if [ -z "$left" ] || [ ! -d "$left" ]; then
  fail "SIGKILL: no working folder was left to clear"
elif ! "$variants" build --teams teams --key key --template "$template" --out killed >out.txt 2>err.txt; then
  fail "the run after a killed one failed: $(cat err.txt)"
elif ! grep -qF "variants: removed $work/$left, left by a run that was killed" err.txt || [ -e "$left" ]; then
  fail "the run after a killed one did not clear $left: $(cat err.txt)"
else
  diff -r out killed >/dev/null || fail "the run after a killed one differs"
  echo "ok   a run clears the working folder a killed run left ($(cat err.txt))"
fi

# A working folder whose lock a run holds is that run's: refused, kept.
mkdir .locked.tmp-test && touch .locked.tmp-test/.lock
# The holder becomes the sleep, so ending it ends the lock and nothing lingers.
(exec 9<>.locked.tmp-test/.lock && flock 9 && exec sleep 300) &
holder=$!
for _ in $(seq 1 100); do
  flock -n .locked.tmp-test/.lock true || break
  sleep 0.05
done
if why=$(refused 1 "a run into $work/locked is going on: it holds $work/.locked.tmp-test/.lock" \
  "$variants" build --teams teams --key key --template "$template" --out locked); then
  [ -e .locked.tmp-test/.lock ] && [ ! -e locked ] || fail "a locked working folder was touched"
  echo "ok   refused: a run into OUT holds its working folder's lock"
else
  fail "a locked working folder: $why"
fi
kill $holder
wait $holder || true
# One without a lock may be a run between its last two steps: refused, kept.
rm .locked.tmp-test/.lock
if why=$(refused 1 "$work/.locked.tmp-test is left from an earlier run and holds no lock; remove it" \
  "$variants" build --teams teams --key key --template "$template" --out locked); then
  [ -d .locked.tmp-test ] && [ ! -e locked ] || fail "a working folder without a lock was touched"
  echo "ok   refused: a working folder without a lock, with a line saying to remove it"
else
  fail "a working folder without a lock: $why"
fi
rm -r .locked.tmp-test

# --- a proof that fails ---------------------------------------------------------------
# A template in which the thrown verdict finds no handler: every stamped
# file aborts on its answer, so the first team is not proven.
"$variants" stamp --answer 'tmpl{placeholder_body_of_the_template0000}' --out sound-template
without_landing_pads sound-template handlerless-template
accepts handlerless-template 'tmpl{placeholder_body_of_the_template0000}' &&
  fail "the template without landing pads still says yes"
if why=$(refused 1 "team 'Alpha' (line 1): its file is not proven: it was killed by signal" \
  "$variants" build --teams teams --key key --template "$template" --out unproven --from handlerless-template --jobs 1); then
  nothing_written unproven || fail "a failed proof left something"
  echo "ok   a failed proof: the first team named, nothing left ($(cat refused.err))"
else
  fail "a failed proof: $why"
fi

# --- out of disk space (needs root to mount a small tmpfs) -----------------------
if [ "$(id -u)" -eq 0 ] && mkdir small && mount -t tmpfs -o size=24m tmpfs small 2>/dev/null; then
  code=0
  "$variants" build --teams many --key key --template "$template" --out small/full --jobs 2 >/dev/null 2>err.txt || code=$?
  left=$(ls -A small)
  umount small
  if [ $code -ne 1 ] || [ -n "$left" ] || [ "$(wc -l <err.txt)" -ne 1 ] || ! grep -qF "No space left on device" err.txt; then
    fail "a full disk: status $code, left: $left, stderr: $(cat err.txt)"
  else
    echo "ok   a full disk: status $code, nothing left ($(cat err.txt))"
  fi
else
  echo "skip a full disk: cannot mount a small tmpfs here"
fi

# --- the same files as ordinary builds ------------------------------------------
for pid in "${ordinary_builds[@]}"; do
  wait "$pid" || fail "an ordinary build failed"
done
for folder in "${ordinary[@]}"; do
  for file in checker checker.tar.gz; do
    cmp "$work/ordinary-$folder/dist/$file" "out/$folder/$file" || fail "$folder/$file differs from an ordinary build"
  done
done
echo "ok   two teams' files are byte for byte the ordinary build's"

[ $status -eq 0 ] && cd / && rm -rf "$work"
exit $status
