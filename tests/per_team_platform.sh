#!/bin/bash
# The per-team platforms' side, run as the platforms run it.
#   generate:   generate.py as a per-team-file plugin runs it: unprivileged, no
#               capabilities, no network, 1 GiB of address space, 256
#               processes, 3 minutes, a noexec /tmp holding the upload
#               read-only and without its run bit.  Needs root to set that up:
#               exit 77 (skipped) otherwise.
#   entrypoint: entrypoint.sh as an instance container starts it.
# usage: per_team_platform.sh (generate|entrypoint) PER_TEAM_DIR SOLVE WORK
set -euo pipefail
mode=$1 per_team=$2 solve=$3 work=$4
status=0 clean=1
fail() { echo "FAIL $*"; status=1 clean=0; }
# ok MESSAGE: said when nothing failed since the last ok; passed MESSAGE: one
# case of a table, in the branch where nothing failed.
ok() {
  [ $clean -eq 0 ] || echo "ok   $*"
  clean=1
}
passed() { echo "ok   $*"; clean=1; }

lead='ctfx{' tail='2026}'
flag_a="${lead}p3r_t34m_\$HOME;\`id\`\"'\\_b0dy:32!?${tail}"
flag_b="${lead}an0th3r_t34m5_b0dy_0f_32_byt3s!!${tail}"
flag_c="${lead}th3_c0nt41n3r_v4r14bl3_n4m3d_0TH${tail}"
for flag in "$flag_a" "$flag_b" "$flag_c"; do
  [ ${#flag} -eq 42 ] || { echo "FAIL a test flag holds ${#flag} bytes"; exit 1; }
done

# accepts CHECKER FLAG: the checker echoes FLAG and says yes to it.
accepts() {
  printf '%s\nyes \n1' "$2" >"$work/expected"
  printf '%s\n' "$2" | "$1" >"$work/said" 2>&1 && cmp -s "$work/said" "$work/expected"
}
# Read whole, then searched: grep -q stopping early would SIGPIPE the checker.
rejects() {
  local said
  said=$(printf '%s\n' "$2" | "$1" 2>&1) || true
  ! grep -q yes <<<"$said"
}
one_line_with() { [ "$(wc -l <"$1")" -eq 1 ] && grep -qF -- "$2" "$1"; }

rm -rf "$work" && mkdir -p "$work"
cd "$work"

# --- generate.py on the platform ------------------------------------------------
if [ "$mode" = generate ]; then
  if [ -n "${SKIP_SANDBOX:-}" ]; then
    echo "skip: $SKIP_SANDBOX"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: making the sandbox (an unprivileged user, namespaces, a tmpfs) needs root"
    exit 77
  fi
  if ! unshare --net --mount sh -c 'mount -t tmpfs -o noexec tmpfs /tmp' 2>unshare.txt; then
    echo "skipped: no network and mount namespaces here: $(head -n 1 unshare.txt)"
    exit 77
  fi
  user=65534  # nobody: owns nothing of its own
  # The runs happen in a folder of their own that the unprivileged user can
  # reach, wherever the build tree lies: a private mktemp folder is 0700,
  # and the sandbox covers /tmp with a tmpfs of its own.
  runs=$(mktemp -d /var/tmp/per-team-platform.XXXXXX)
  trap 'rm -rf "$runs"' EXIT
  chmod 0755 "$runs"
  cp -r "$per_team" "$runs/per-team"
  chmod -R a+rX "$runs/per-team"
  per_team=$runs/per-team work=$runs/work
  mkdir "$work"
  cd "$work"
  if ! setpriv --reuid=$user --regid=$user --clear-groups test -x "$work"; then
    echo "FAIL uid $user cannot reach $work"
    exit 1
  fi
  generate=$per_team/generate.py
  form="42 bytes: four lower-case letters and '{', 32 printable ASCII bytes other than space, four digits and '}'"

  # Inside the new namespaces, as root: /tmp a fresh noexec tmpfs holding the
  # upload (owned by root, mode 0444); optionally a noexec tmpfs over OUTPUT_DIR.
  setup='set -e
    mount -t tmpfs -o noexec,nosuid,nodev tmpfs /tmp
    mkdir /tmp/upload && cp "$1" /tmp/upload/variants && chmod 0444 /tmp/upload/variants
    if [ -n "$2" ]; then mount -t tmpfs -o noexec,nosuid,nodev,mode=0700,uid='$user',gid='$user' tmpfs "$2"; fi
    shift 2
    exec "$@"'
  # platform UPLOAD NOEXEC_OUTPUT_DIR SCRIPT VAR=VALUE...: the platform's run,
  # with only the given variables (INPUT=/tmp/upload/variants is the upload).
  platform() {
    local upload=$1 noexec_output=$2 script=$3
    shift 3
    timeout 180 unshare --net --mount sh -c "$setup" setup "$upload" "$noexec_output" \
      setpriv --reuid=$user --regid=$user --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
      prlimit --as=1073741824 --nproc=256 -- \
      env -i PATH=/usr/bin:/bin "$@" /usr/bin/python3 "$script"
  }
  # fresh NAME [locked]: a new run folder holding an empty OUTPUT_DIR `out`,
  # both the unprivileged user's; `locked` leaves the run folder root's.
  fresh() {
    rm -rf "${work:?}/${1:?}" && mkdir -p "$work/$1/out"
    chown $user:$user "$work/$1/out"
    [ "${2-}" = locked ] || chown $user:$user "$work/$1"
  }
  # holds_only RUN [FILE]: OUTPUT_DIR holds FILE (or nothing) and the run
  # folder nothing but OUTPUT_DIR.
  holds_only() {
    [ "$(ls -A "$work/$1/out")" = "${2-}" ] && [ "$(ls -A "$work/$1")" = out ]
  }
  # run NAME UPLOAD NOEXEC SCRIPT VAR=VALUE...: platform, stderr in NAME.err
  run() {
    local name=$1
    shift
    code=0
    platform "$@" >"$work/$name.out" 2>"$work/$name.err" || code=$?
  }
  variants=$per_team/variants
  upload=INPUT=/tmp/upload/variants

  # The output for each flag, as each OUTPUT_NAME, and again.
  declare -A made=()
  for entry in "a|checker|$flag_a" "a2|checker|$flag_a" "b|checker|$flag_b" "archive|checker.tar.gz|$flag_a"; do
    IFS='|' read -r name output_name flag <<<"$entry"
    fresh "$name"
    run "$name" "$variants" "" "$generate" "FLAG=$flag" "$upload" "OUTPUT_DIR=$work/$name/out" "OUTPUT_NAME=$output_name"
    if [ $code -ne 0 ] || [ -s "$name.err" ] || [ -s "$name.out" ]; then
      fail "$name: status $code, stderr: $(cat "$name.err")"
    elif ! holds_only "$name" "$output_name"; then
      fail "$name: left $(ls -A "$work/$name" "$work/$name/out")"
    fi
    made[$name]=$work/$name/out/$output_name
  done
  for entry in "a|$flag_a" "b|$flag_b"; do
    IFS='|' read -r name flag <<<"$entry"
    accepts "${made[$name]}" "$flag" || fail "$name: the checker does not accept its flag: $(cat said)"
    [ "$("$solve" "${made[$name]}")" = "$flag" ] || fail "$name: solve does not recover its flag"
  done
  rejects "${made[b]}" "$flag_a" || fail "b: the checker accepts another team's flag"
  cmp -s "${made[a]}" "${made[a2]}" || fail "the same flag gave two different checkers"
  cmp -s "${made[a]}" "${made[b]}" && fail "two flags gave the same checker"
  # Same lead and tail, so the gate is the same: the rule's constants differ.
  [ "$(stat -c %s "${made[a]}")" = "$(stat -c %s "${made[b]}")" ] || fail "two flags gave checkers of two sizes"
  [ "$(stat -c %a "${made[a]}")" = 755 ] || fail "the checker's mode is $(stat -c %a "${made[a]}")"
  /usr/bin/python3 - "${made[archive]}" "${made[a]}" <<'PY' || fail "the archive"
import sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as archive:
    members = archive.getmembers()
    assert [m.name for m in members] == ["checker"], [m.name for m in members]
    assert members[0].isfile() and members[0].mode == 0o755, oct(members[0].mode)
    assert archive.extractfile(members[0]).read() == open(sys.argv[2], "rb").read(), "not the checker"
PY
  ok "generate.py: accepted, solved, the same bytes again, another flag another file, the archive"

  # Where the copy of variants runs: the run folder is not writable, so only
  # OUTPUT_DIR itself is left, and it ends holding the output alone.
  fresh locked locked
  run locked "$variants" "" "$generate" "FLAG=$flag_b" "$upload" "OUTPUT_DIR=$work/locked/out" "OUTPUT_NAME=checker"
  if [ $code -ne 0 ] || ! holds_only locked checker || ! cmp -s "$work/locked/out/checker" "${made[b]}"; then
    fail "OUTPUT_DIR as the last place: status $code, $(cat locked.err), left $(ls -A "$work/locked/out")"
  fi
  # OUTPUT_DIR not the user's: stamped, but refused when it comes to the output.
  fresh readonly
  chown root:root "$work/readonly/out"
  run readonly "$variants" "" "$generate" "FLAG=$flag_b" "$upload" "OUTPUT_DIR=$work/readonly/out" "OUTPUT_NAME=checker"
  [ $code -eq 1 ] && one_line_with readonly.err "generate.py: OUTPUT_DIR $work/readonly/out: Permission denied" &&
    holds_only readonly || fail "OUTPUT_DIR not writable: status $code, $(cat readonly.err)"
  # INPUT empty: the variants beside generate.py.
  fresh beside
  run beside "$variants" "" "$generate" "FLAG=$flag_a" "INPUT=" "OUTPUT_DIR=$work/beside/out" "OUTPUT_NAME=checker"
  [ $code -eq 0 ] && cmp -s "$work/beside/out/checker" "${made[a]}" || fail "INPUT empty: $(cat beside.err)"
  ok "generate.py: runs variants from OUTPUT_DIR when nothing else may, and the variants beside it; a read-only OUTPUT_DIR refused"

  # Stand-ins for the upload: what variants was given, and how it fails.
  mkdir -p marks && chown $user:$user marks
  # The marks folder's path, single-quoted for the stand-ins' sh.
  marks="'${work//\'/\'\\\'\'}/marks'"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >%s/arguments\nprintf "%%s" "$FLAG" >%s/flag\necho "variants: refused for the test" >&2\nexit 1\n' \
    "$marks" "$marks" >records
  printf '#!/bin/sh\nfor a; do [ "$p" = --out ] && echo partial >"$a"; p=$a; done\necho "variants: no space left on device" >&2\nexit 1\n' >partial
  printf '#!/bin/sh\nexit 0\n' >silent
  printf '#!/bin/sh\nkill -9 $$\n' >killed
  printf '#!/bin/sh\necho one >&2\necho two >&2\nexit 3\n' >talkative
  printf 'not an executable\n' >text
  # name | upload | environment beyond FLAG and the output | expected line
  cases=(
    "variants refuses|records|$upload|variants: refused for the test"
    "variants fails after a partial write|partial|$upload|variants: no space left on device"
    "variants writes nothing|silent|$upload|generate.py: variants stamp wrote no checker"
    "variants is killed|killed|$upload|generate.py: variants stamp was killed by signal 9"
    "variants says two lines|talkative|$upload|generate.py: variants stamp exited with status 3"
    "INPUT not an executable|text|$upload|generate.py: INPUT is not an executable for this machine: upload the variants executable"
    "INPUT missing|text|INPUT=/tmp/upload/nothing|generate.py: INPUT /tmp/upload/nothing: No such file or directory"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r name stand_in environment expected <<<"$entry"
    fresh stand-in
    run stand-in "$work/$stand_in" "" "$generate" "FLAG=$flag_a" "$environment" "OUTPUT_DIR=$work/stand-in/out" \
      "OUTPUT_NAME=checker"
    if [ $code -eq 0 ] || [ "$(cat stand-in.err)" != "$expected" ]; then
      fail "$name: status $code, stderr: $(cat stand-in.err)"
    elif ! holds_only stand-in; then
      fail "$name: left $(ls -A "$work/stand-in" "$work/stand-in/out")"
    else
      passed "generate.py refuses: $name"
    fi
  done
  grep -qF -- "$flag_a" marks/arguments && fail "the flag reached variants' arguments"
  grep -qxF -- "stamp --answer-env FLAG --out " <(sed 's|/.*/checker$||' marks/arguments) ||
    fail "variants was run as: $(cat marks/arguments)"
  [ "$(cat marks/flag)" = "$flag_a" ] || fail "the flag did not reach variants' environment"
  ok "generate.py gives variants the flag in its environment, never in its arguments"

  # No place lets it run: /tmp and OUTPUT_DIR noexec, the run folder locked.
  fresh nowhere locked
  run nowhere "$variants" "$work/nowhere/out" "$generate" "FLAG=$flag_a" "$upload" "OUTPUT_DIR=$work/nowhere/out" \
    "OUTPUT_NAME=checker"
  [ $code -ne 0 ] && one_line_with nowhere.err "generate.py: no location lets variants run (/tmp: Permission denied;" &&
    holds_only nowhere || fail "no place to run: status $code, $(cat nowhere.err)"
  # Without generate.py's variants beside it, an empty INPUT is refused.
  mkdir -p alone && cp "$generate" alone/
  fresh lonely
  run lonely "$variants" "" "$work/alone/generate.py" "FLAG=$flag_a" "INPUT=" "OUTPUT_DIR=$work/lonely/out" \
    "OUTPUT_NAME=checker"
  [ $code -ne 0 ] && one_line_with lonely.err "INPUT is empty and no variants lies beside this script" &&
    holds_only lonely || fail "empty INPUT alone: status $code, $(cat lonely.err)"
  ok "generate.py refuses: no location to run from, an empty INPUT with no variants beside it"

  # Stopped midway: the private copy in $TMPDIR and everything else goes.
  printf '#!/bin/sh\necho $PPID >%s/started\nexec sleep 170\n' "$marks" >sleeper
  mkdir -p scratch && chown $user:$user scratch
  fresh stopped
  rm -f marks/started
  platform "$work/sleeper" "" "$generate" "FLAG=$flag_a" "$upload" "TMPDIR=$work/scratch" \
    "OUTPUT_DIR=$work/stopped/out" "OUTPUT_NAME=checker" >stopped.out 2>stopped.err &
  sandbox=$!
  for _ in $(seq 600); do [ -s marks/started ] && break; sleep 0.1; done
  if [ ! -s marks/started ]; then
    fail "the stand-in never started"
    kill $sandbox
  else
    compgen -G "scratch/.variants-*/variants" >/dev/null || fail "the private copy is not in \$TMPDIR"
    kill -TERM "$(cat marks/started)"
  fi
  code=0
  wait $sandbox || code=$?
  [ $code -ne 0 ] && [ -z "$(ls -A scratch)" ] && holds_only stopped ||
    fail "stopped: status $code, left $(ls -A scratch "$work/stopped" "$work/stopped/out")"
  ok "generate.py stopped by SIGTERM: \$TMPDIR used first and emptied, nothing written"

  # The platform's variables, refused before anything is written.
  # name | FLAG | OUTPUT_DIR | OUTPUT_NAME | expected part of the one line
  out="$work/refused/out"
  cases=(
    "too short|FLAG=${flag_a:1}|$out|checker|$form): it holds 41 bytes"
    "upper-case lead|FLAG=Ctfx{${flag_a:5}|$out|checker|$form): position 0 is not a lower-case letter"
    "no brace|FLAG=ctfx(${flag_a:5}|$out|checker|$form): position 4 is not '{'"
    "space in the body|FLAG=${flag_a:0:12} ${flag_a:13}|$out|checker|$form): position 12 is not a printable ASCII byte other than space"
    "letter in the tail|FLAG=${flag_a:0:39}x${flag_a:40}|$out|checker|$form): position 39 is not a digit"
    "no closing brace|FLAG=${flag_a:0:41}]|$out|checker|$form): position 41 is not '}'"
    "no FLAG|NO_FLAG=|$out|checker|generate.py: FLAG is not set"
    "no OUTPUT_DIR|FLAG=$flag_a||checker|generate.py: OUTPUT_DIR is not set"
    "no OUTPUT_NAME|FLAG=$flag_a|$out||generate.py: OUTPUT_NAME is not set"
    "OUTPUT_NAME a path|FLAG=$flag_a|$out|../checker|generate.py: OUTPUT_NAME '../checker' is not a plain file name"
    "OUTPUT_DIR missing|FLAG=$flag_a|$out/none|checker|generate.py: OUTPUT_DIR $out/none is not a directory"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r name flag output_dir output_name expected <<<"$entry"
    fresh refused
    run refused "$variants" "" "$generate" "$flag" "$upload" "OUTPUT_DIR=$output_dir" "OUTPUT_NAME=$output_name"
    if [ $code -ne 1 ] || ! one_line_with refused.err "$expected" || [ -s refused.out ]; then
      fail "$name: status $code, stderr: $(cat refused.err)"
    elif ! holds_only refused; then
      fail "$name: left $(ls -A "$work/refused" "$work/refused/out")"
    else
      passed "generate.py refuses: $name"
    fi
  done
  exit $status
fi

# --- entrypoint.sh in an instance container ----------------------------------------
[ "$mode" = entrypoint ] || { echo "usage: per_team_platform.sh (generate|entrypoint) PER_TEAM_DIR SOLVE WORK" >&2; exit 2; }
entrypoint=$per_team/entrypoint.sh
command=(sh -c 'echo ran; env')
# name | environment | options | flag expected in the checker
cases=(
  "GZCTF_FLAG|GZCTF_FLAG=$flag_a||$flag_a"
  "FLAG|FLAG=$flag_b||$flag_b"
  "GZCTF_FLAG before FLAG|GZCTF_FLAG=$flag_a FLAG=$flag_b||$flag_a"
  "empty GZCTF_FLAG|GZCTF_FLAG= FLAG=$flag_b||$flag_b"
  "--flag-var over both|GZCTF_FLAG=$flag_a FLAG=$flag_b OTHER=$flag_c|--flag-var OTHER|$flag_c"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name environment options flag <<<"$entry"
  read -ra assignments <<<"$environment"
  read -ra words <<<"$options"
  rm -f checker
  code=0
  env -i PATH=/usr/bin:/bin "${assignments[@]}" "$entrypoint" "${words[@]}" "$work/checker" "${command[@]}" \
    >out.txt 2>err.txt || code=$?
  if [ $code -ne 0 ] || [ -s err.txt ]; then
    fail "$name: status $code, stderr: $(cat err.txt)"
  elif ! accepts "$work/checker" "$flag"; then
    fail "$name: the checker does not accept the flag"
  elif [ "$(head -n 1 out.txt)" != ran ]; then
    fail "$name: the command did not run first thing: $(head -n 1 out.txt)"
  elif grep -qE '^(GZCTF_FLAG|FLAG|OTHER)=' out.txt || grep -qF -e "${flag_a:5:32}" -e "${flag_b:5:32}" -e "${flag_c:5:32}" out.txt; then
    fail "$name: a flag is left in the command's environment"
  else
    passed "entrypoint.sh: $name"
  fi
done
# No command: the checker alone; variants given by $VARIANTS.
mkdir -p container && cp "$entrypoint" container/
rm -f checker
env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$per_team/variants" container/entrypoint.sh "$work/checker" \
  >out.txt 2>err.txt && [ ! -s out.txt ] && [ ! -s err.txt ] && accepts "$work/checker" "$flag_b" ||
  fail "no command, \$VARIANTS: $(cat err.txt)"
ok "entrypoint.sh: no command, variants from \$VARIANTS"

# name | environment | arguments | status | expected part of the one line
cases=(
  "no flag|NOTHING=1|kept echo ran|1|neither GZCTF_FLAG nor FLAG is set"
  "--flag-var unset|FLAG=$flag_b|--flag-var OTHER kept echo ran|1|OTHER is not set"
  "--flag-var not a name|FLAG=$flag_b|--flag-var 1A kept echo ran|1|--flag-var 1A is not a variable name"
  "flag off the form|FLAG=${flag_b:0:41}x|kept echo ran|1|variants: "
  "no variants|FLAG=$flag_b VARIANTS=./nothing|kept echo ran|1|no variants at ./nothing"
  "no checker path|FLAG=$flag_b||2|usage: entrypoint.sh"
  "--flag-var without a name|FLAG=$flag_b|--flag-var|2|usage: entrypoint.sh"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name environment arguments expected_code expected <<<"$entry"
  printf 'should stay\n' >kept
  read -ra assignments <<<"$environment"
  read -ra words <<<"$arguments"
  code=0
  env -i PATH=/usr/bin:/bin "${assignments[@]}" "$entrypoint" "${words[@]}" >out.txt 2>err.txt || code=$?
  if [ $code -ne "$expected_code" ] || ! one_line_with err.txt "$expected" || [ -s out.txt ]; then
    fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
  elif [ "$(cat kept)" != "should stay" ]; then
    fail "$name: CHECKER_PATH was written"
  else
    passed "entrypoint.sh refuses: $name"
  fi
done
exit $status
