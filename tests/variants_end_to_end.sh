#!/bin/bash
# variants from the outside: refused inputs write nothing; a small set with
# names that would make bad paths is proven, traced, identical to ordinary
# builds, the same on every run; adding a team changes no other team's
# files; a run stopped midway or out of disk space leaves nothing behind.
# usage: variants_end_to_end.sh VARIANTS RECIPE SOURCE WORK
set -euo pipefail
source "$(dirname "$0")/build_tree.sh"
variants=$1 recipe=$2
shift 2
nested_builds "$@"
# Ordinary builds with the same toolchain and flags as the variants' trees.
mapfile -t BUILD_TREE_ARGS < <(sed -n 's/^arg=//p' "$recipe")
cd "$work"
status=0
fail() { echo "FAIL $*"; status=1; }

"$variants" new-key key
template='ctfx{????????????_fixed_part_of_the_}20??}'
printf '%s\n' 'Alpha' '../x' '' '; rm -rf ~' 'Ünïcødé 🏁' '/etc' >teams

# A run leaves OUT and nothing else beside it, or nothing at all.
nothing_written() { [ ! -e "$1" ] && ! compgen -G ".$(basename "$1").tmp-*" >/dev/null; }

# --- refused inputs: one line on stderr, nothing written ----------------------
printf '\n\n' >empty
printf 'red\nblue\nred\n' >duplicate
printf 'red\nbl\tue\n' >control
printf 'red\n\xc3\x28\n' >invalid
head -c 16 key >short && chmod 600 short
cp key shared && chmod 644 shared
mkdir existing
# name | arguments after "build" | expected part of the one line
cases=(
  "empty teams|--teams empty --key key --template $template --out o|teams empty: the teams file names no team"
  "duplicate team|--teams duplicate --key key --template $template --out o|line 3: the same team as line 1"
  "control character|--teams control --key key --template $template --out o|line 2: holds the control character U+0009"
  "invalid UTF-8|--teams invalid --key key --template $template --out o|line 2: not valid UTF-8 at byte 1"
  "missing teams|--teams nowhere --key key --template $template --out o|teams nowhere: No such file or directory"
  "lead in template|--teams teams --key key --template ct?x{????????????_fixed_part_of_the_}20??} --out o|TEMPLATE position 2 holds '?'"
  "template too weak|--teams teams --key key --template ctfx{????????_fixed_part_of_the_body}2026} --out o|47.8 bits; at least 48 are needed"
  "template off the form|--teams teams --key key --template ctfx{????????????_fixed_part_of_the_}2a??} --out o|TEMPLATE position 38 holds 'a'"
  "missing key|--teams teams --key nokey --template $template --out o|key nokey: No such file or directory"
  "short key|--teams teams --key short --template $template --out o|key short: holds 16 bytes"
  "shared key|--teams teams --key shared --template $template --out o|key shared: others can read it"
  "existing OUT|--teams teams --key key --template $template --out existing|exists; a run never writes over one"
  "OUT in a missing folder|--teams teams --key key --template $template --out no/such/o|does not exist"
  "no jobs|--teams teams --key key --template $template --out o --jobs 0|--jobs takes a whole number"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name arguments expected <<<"$entry"
  read -ra words <<<"$arguments"
  code=0
  "$variants" build "${words[@]}" >out.txt 2>err.txt || code=$?
  if [ $code -ne 1 ] || [ "$(wc -l <err.txt)" -ne 1 ] || ! grep -qF -- "$expected" err.txt || [ -s out.txt ]; then
    fail "$name: status $code, stderr: $(cat err.txt)"
  elif ! nothing_written o || [ -n "$(ls -A existing)" ]; then
    fail "$name: something was written"
  else
    echo "ok   refused: $name"
  fi
done
code=0
"$variants" new-key key 2>err.txt || code=$?
[ $code -eq 1 ] && grep -qF "exists; a key is never overwritten" err.txt || fail "new-key overwrote a key"
[ "$(stat -c %a key)" = 600 ] || fail "the key's mode is $(stat -c %a key)"

# --- a small set, proven and traced -----------------------------------------
"$variants" build --teams teams --key key --template "$template" --out out --jobs 3 >build.txt 2>&1 ||
  { cat build.txt; fail "the build failed"; exit 1; }
[ ! -s build.txt ] || grep -q "^variants: 5 teams built and proven" build.txt || fail "unexpected output: $(cat build.txt)"
compgen -G ".out.tmp-*" >/dev/null && fail "a temporary folder was left beside OUT"
"${SYSTEM_PYTHON3:-python3}" - "$work/out" "$work/key" <<'PY' || status=1
import hashlib, json, os, subprocess, sys, tarfile
out, key = sys.argv[1], open(sys.argv[2], "rb").read()
manifest = json.load(open(os.path.join(out, "manifest.json")))
teams = manifest["teams"]
failures = []
names = [t["team"] for t in teams]
if names != ["Alpha", "../x", "; rm -rf ~", "Ünïcødé 🏁", "/etc"]:
    failures.append(f"teams {names}")
if sorted(os.listdir(out)) != sorted([t["folder"] for t in teams] + ["SHA256SUMS", "manifest.csv", "manifest.json"]):
    failures.append(f"OUT holds {sorted(os.listdir(out))}")
if len({t["answer"] for t in teams}) != len(teams):
    failures.append("two teams share an answer")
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
for root, _, files in os.walk(out):
    for name in files:
        if key in open(os.path.join(root, name), "rb").read():
            failures.append(f"{name} holds the key")
for f in failures:
    print("FAIL", f)
if not failures:
    print("ok   five teams: folders, files, hashes, archives, answers; no key anywhere")
sys.exit(1 if failures else 0)
PY
(cd out && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"

answer_of() { "${SYSTEM_PYTHON3:-python3}" -c 'import json,sys; print([t for t in json.load(open(sys.argv[1]))["teams"] if t["folder"]==sys.argv[2]][0][sys.argv[3]])' out/manifest.json "$1" "$2"; }
trace_is() {
  local expected=$1
  shift
  local got
  got=$("$variants" trace --manifest out/manifest.json "$@") && [ "$got" = "$expected" ] ||
    fail "trace $*: '$got', expected '$expected'"
}
trace_is '../x' out/2-x/checker
strip --remove-section=.comment -o restripped out/4-rm-rf/checker
cmp -s restripped out/4-rm-rf/checker && fail "the re-stripped copy is the same file"
trace_is '; rm -rf ~' restripped
trace_is 'Ünïcødé 🏁' --answer "$(answer_of 5-n-c-d answer)"
for unknown in "--answer ctfx{000000000000_fixed_part_of_the_}2000}" "$src/tests/special_answer.txt" "$work/key"; do
  read -ra words <<<"$unknown"
  code=0
  "$variants" trace --manifest out/manifest.json "${words[@]}" >out.txt 2>err.txt || code=$?
  [ $code -eq 1 ] && [ ! -s out.txt ] && [ "$(wc -l <err.txt)" -eq 1 ] || fail "trace of $unknown: $code, $(cat err.txt)"
done
echo "ok   trace by file, by a re-stripped copy and by answer; unknown ones refused"

# --- the same files as ordinary builds ------------------------------------------
for folder in 1-alpha 4-rm-rf; do
  build_tree "$src" "$work/ordinary-$folder" "-DANSWER=$(answer_of $folder answer)" \
    "-DRULE_SEED=$(answer_of $folder rule_seed)" &
done
wait
for folder in 1-alpha 4-rm-rf; do
  for file in checker checker.tar.gz; do
    cmp "$work/ordinary-$folder/dist/$file" "out/$folder/$file" || fail "$folder/$file differs from an ordinary build"
  done
done
echo "ok   two teams' files are byte for byte the ordinary build's"

# --- a status line on a terminal, none elsewhere ---------------------------------
if command -v script >/dev/null; then
  script -qec "'$variants' build --teams teams --key key --template '$template' --out on-a-terminal --jobs 2" \
    /dev/null >terminal.txt </dev/null || fail "the build on a terminal failed"
  grep -qE $'\[5/5\] [0-9.]+ teams/s, [0-9]+ s left' terminal.txt ||
    fail "no status line on a terminal: $(tr '\r\033' '|~' <terminal.txt)"
  grep -q "teams/s" build.txt && fail "a status line where the output is no terminal"
  echo "ok   a status line on a terminal, none in a file"
fi

# --- determinism, and a team added ----------------------------------------------
"$variants" build --teams teams --key key --template "$template" --out again --jobs 2 >/dev/null
diff -r out again >/dev/null || fail "a second run differs"
cp teams more && printf 'Late Team\n' >>more
"$variants" build --teams more --key key --template "$template" --out more-out --jobs 4 >/dev/null
for folder in 1-alpha 2-x 4-rm-rf 5-n-c-d 6-etc; do
  diff -r "out/$folder" "more-out/$folder" >/dev/null || fail "adding a team changed $folder"
done
echo "ok   the same run twice gives the same bytes; adding a team changes no other team's files"

# --- stopped midway --------------------------------------------------------------
for n in $(seq 1 16); do echo "team $n"; done >many
for signal in TERM INT; do
  "$variants" build --teams many --key key --template "$template" --out stopped --jobs 2 >/dev/null 2>err.txt &
  pid=$!
  for _ in $(seq 1 600); do
    compgen -G ".stopped.tmp-*/*-team-*/checker.tar.gz" >/dev/null && break
    sleep 0.1
  done
  kill -"$signal" $pid
  code=0
  wait $pid || code=$?
  expected=$((128 + $(kill -l "$signal")))
  if [ $code -ne $expected ] || ! nothing_written stopped; then
    fail "SIG$signal: status $code (expected $expected), left: $(ls -a)"
  elif pgrep -f "$work/.stopped.tmp-" >/dev/null; then
    fail "SIG$signal: its jobs are still running"
  else
    echo "ok   SIG$signal midway: status $code, nothing left ($(cat err.txt))"
  fi
done

# --- out of disk space (needs root to mount a small tmpfs) -----------------------
if [ "$(id -u)" -eq 0 ] && mkdir small && mount -t tmpfs -o size=24m tmpfs small 2>/dev/null; then
  code=0
  "$variants" build --teams many --key key --template "$template" --out small/full --jobs 2 >/dev/null 2>err.txt || code=$?
  left=$(ls -A small)
  umount small
  if [ $code -eq 0 ] || [ -n "$left" ] || [ "$(wc -l <err.txt)" -lt 1 ]; then
    fail "a full disk: status $code, left: $left"
  else
    echo "ok   a full disk: status $code, nothing left ($(head -1 err.txt))"
  fi
else
  echo "skip a full disk: cannot mount a small tmpfs here"
fi

[ $status -eq 0 ] && cd / && rm -rf "$work"
exit $status
