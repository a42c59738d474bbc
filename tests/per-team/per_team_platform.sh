#!/bin/bash
# The per-team platforms' side, run as the platforms run it, one behaviour
# per run.
#   generate:   generate.py as a per-team-file plugin runs it: unprivileged, no
#               capabilities, no network, 1 GiB of address space, 256
#               processes, 3 minutes, a noexec /tmp holding the upload
#               read-only and without its run bit.  Needs root to set that up:
#               exit 77 (skipped) otherwise.  The setup step makes the
#               folder the runs happen in (under /var/tmp), or notes why
#               there can be none; cleanup removes it.
#   entrypoint: entrypoint.sh as an instance container starts it.
#   scripts:    both scripts as a person starts them, asking for --help or
#               --version; VERSION is the project's.
#   STAND_IN is an ELF that generate.py takes for variants and that runs the
#   shell script $STAND_IN names: how a test makes variants fail as it needs.
# usage: per_team_platform.sh BEHAVIOUR (generate|entrypoint|scripts) PER_TEAM_DIR SOLVE STAND_IN WORK [VERSION]
#        per_team_platform.sh --list (generate|entrypoint|scripts): the behaviours of that side
set -euo pipefail
generate_behaviours=(
  stamps_a_checker_for_each_flag runs_variants_from_output_dir_when_nothing_else_may
  refuses_an_output_dir_it_may_not_write runs_the_variants_beside_it_for_an_empty_input
  gives_variants_the_flag_in_its_environment passes_on_how_variants_fails
  refuses_when_no_location_lets_variants_run refuses_an_empty_input_without_variants_beside_it
  stopped_by_sigterm_leaves_nothing refuses_bad_platform_variables refuses_an_input_that_is_no_variants
  killed_leaves_nothing a_killed_runs_folder_goes_with_the_next_run a_live_runs_folder_stays
  a_full_output_dir_keeps_no_temporary_file
)
entrypoint_behaviours=(
  takes_the_flag_from_the_platforms_variables without_a_command_stamps_with_the_variants_VARIANTS_names
  refuses_bad_arguments_and_variables refuses_a_stamp_that_leaves_no_checker works_with_shell_built_ins_alone
  works_with_standard_input_closed
)
scripts_behaviours=(
  answer_help_and_version
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 side=$2 per_team=$3 solve=$4 stand_in=$5 work=$6 version=${7-}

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

# --- generate.py on the platform ------------------------------------------------
user=65534  # nobody: owns nothing of its own
form="42 bytes: four lower-case letters and '{', 32 printable ASCII bytes other than space, four digits and '}'"

# generate_setup: the folder the runs happen in, one the unprivileged user
# can reach wherever the build tree lies (a private mktemp folder is 0700,
# and the sandbox covers /tmp with a tmpfs of its own), holding a copy of
# PER_TEAM_DIR.  Its path is left in WORK/shared/runs; when the sandbox
# cannot be made here, WORK/shared/skipped says why instead.
generate_setup() {
  local shared=$work/shared
  if [ -f "$shared/runs" ]; then rm -rf "$(cat "$shared/runs")"; fi
  rm -rf "$work" && mkdir -p "$shared" && cd "$shared"
  local why=
  if [ -n "${SKIP_SANDBOX:-}" ]; then
    why=$SKIP_SANDBOX
  elif [ "$(id -u)" -ne 0 ]; then
    why="making the sandbox (an unprivileged user, namespaces, a tmpfs) needs root"
  elif ! unshare --net --mount sh -c 'mount -t tmpfs -o noexec tmpfs /tmp' 2>unshare.txt; then
    why="no network and mount namespaces here: $(head -n 1 unshare.txt)"
  fi
  if [ -n "$why" ]; then
    echo "$why" >skipped
    echo "the generate.py behaviours are skipped: $why"
    return
  fi
  local runs
  runs=$(mktemp -d /var/tmp/per-team-platform.XXXXXX)
  echo "$runs" >runs
  chmod 0755 "$runs"
  cp -r "$per_team" "$runs/per-team"
  chmod -R a+rX "$runs/per-team"
  mkdir "$runs/work"
  if ! setpriv --reuid=$user --regid=$user --clear-groups test -x "$runs/work"; then
    echo "FAIL uid $user cannot reach $runs/work"
    exit 1
  fi
}

# generate_cleanup: the runs' folder and WORK go when every behaviour passed.
generate_cleanup() {
  local runs
  runs=$(cat "$work/shared/runs" 2>/dev/null) || { rm -rf "$work"; return; }
  local left
  left=$(ls -A "$runs/work" | grep -vx made || true)
  if [ -z "$left" ]; then
    rm -rf "$runs" "$work"
  else
    echo "kept $runs for the failed behaviours: $(tr '\n' ' ' <<<"$left")"
  fi
}

# enter_generate NAME: the behaviour's folder in the runs' folder, or exit 77
# when the setup found no sandbox here.  Sets per_team to the runs' copy,
# made to the folder of the checkers the first behaviour makes, and work to
# the behaviour's folder.
enter_generate() {
  if [ -f "$work/shared/skipped" ]; then
    skip_behaviour "$(cat "$work/shared/skipped")"
  fi
  local runs
  runs=$(cat "$work/shared/runs")
  per_team=$runs/per-team made=$runs/work/made
  enter_behaviour "$runs/work" "$1"
  work=$PWD
  generate=$per_team/generate.py
  variants=$per_team/variants
}

# Inside the new namespaces, as root: /tmp a fresh noexec tmpfs holding the
# upload (owned by root, mode 0444); optionally a noexec tmpfs over OUTPUT_DIR.
# /tmp and every file have a bound: a run that copies an endless INPUT stops.
# The upload is opened before /tmp is covered: the build tree may lie there.
setup='set -e
  exec 3<"$1"
  mount -t tmpfs -o noexec,nosuid,nodev,size=256m tmpfs /tmp
  mkdir /tmp/upload && cat <&3 >/tmp/upload/variants && exec 3<&- && chmod 0444 /tmp/upload/variants
  if [ -n "$2" ]; then mount -t tmpfs -o noexec,nosuid,nodev,mode=0700,uid='$user',gid='$user' tmpfs "$2"; fi
  shift 2
  exec "$@"'
# platform UPLOAD NOEXEC_OUTPUT_DIR SCRIPT VAR=VALUE...: the platform's run,
# with only the given variables (INPUT=/tmp/upload/variants is the upload),
# after the words in the array `around` (none unless a behaviour sets it);
# with exec_run=exec, it becomes the run's first process.
around=()
platform() {
  local upload=$1 noexec_output=$2 script=$3
  shift 3
  ${exec_run-} "${around[@]}" timeout 180 unshare --net --mount sh -c "$setup" setup "$upload" "$noexec_output" \
    setpriv --reuid=$user --regid=$user --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
    prlimit --as=1073741824 --nproc=256 --fsize=$((96 << 20)) -- \
    env -i PATH=/usr/bin:/bin "$@" /usr/bin/python3 "$script"
}
# copy_path: the next runs cannot run variants from memory (vm.memfd_noexec=2,
# which the kernel keeps per pid namespace: set in a new one, never on this
# host), so they copy it.  Killing the run's first process kills them all.
copy_path() {
  [ -e /proc/sys/vm/memfd_noexec ] || skip_behaviour "this kernel has no vm.memfd_noexec to refuse memfd execution"
  around=(unshare --pid --fork --mount-proc --kill-child
    sh -c '[ $$ -eq 1 ] && echo 2 >/proc/sys/vm/memfd_noexec && exec "$@"' copy-path)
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
upload=INPUT=/tmp/upload/variants

# The output for each flag, as each OUTPUT_NAME, and again: the checkers in
# WORK/made that later behaviours compare with.
stamps_a_checker_for_each_flag() {
  local entry name output_name flag
  for entry in "a|checker|$flag_a" "a2|checker|$flag_a" "b|checker|$flag_b" "archive|checker.tar.gz|$flag_a"; do
    IFS='|' read -r name output_name flag <<<"$entry"
    fresh "$name"
    run "$name" "$variants" "" "$generate" "FLAG=$flag" "$upload" "OUTPUT_DIR=$work/$name/out" "OUTPUT_NAME=$output_name"
    if [ $code -ne 0 ] || [ -s "$name.err" ] || [ -s "$name.out" ]; then
      fail "$name: status $code, stderr: $(cat "$name.err")"
    elif ! holds_only "$name" "$output_name"; then
      fail "$name: left $(ls -A "$work/$name" "$work/$name/out")"
    fi
  done
  local a=$work/a/out/checker a2=$work/a2/out/checker b=$work/b/out/checker
  local checker
  for entry in "a|$a|$flag_a" "b|$b|$flag_b"; do
    IFS='|' read -r name checker flag <<<"$entry"
    accepts "$checker" "$flag" || fail "$name: the checker does not accept its flag: $(cat said)"
    [ "$("$solve" "$checker")" = "$flag" ] || fail "$name: solve does not recover its flag"
  done
  rejects "$b" "$flag_a" || fail "b: the checker accepts another team's flag"
  cmp -s "$a" "$a2" || fail "the same flag gave two different checkers"
  cmp -s "$a" "$b" && fail "two flags gave the same checker"
  # Same lead and tail, so the gate is the same: the rule's constants differ.
  [ "$(stat -c %s "$a")" = "$(stat -c %s "$b")" ] || fail "two flags gave checkers of two sizes"
  [ "$(stat -c %a "$a")" = 755 ] || fail "the checker's mode is $(stat -c %a "$a")"
  /usr/bin/python3 "$tests/package/checker_archive.py" "$work/archive/out/checker.tar.gz" --checker "$a" || fail "the archive"
  ok_if_passed "generate.py: accepted, solved, the same bytes again, another flag another file, the archive"
}

# Where the copy of variants runs: the run folder is not writable, so only
# OUTPUT_DIR itself is left, and it ends holding the output alone.  A
# stand-in, which says where it wrote: the real variants cannot prove its
# checker where memfds may not be run.
runs_variants_from_output_dir_when_nothing_else_may() {
  marks_folder
  printf '#!/bin/sh\nfor a; do [ "$p" = --out ] && out=$a; p=$a; done\necho "$out" >%s/out\necho stamped >"$out"\n' \
    "$marks" >writer
  copy_path
  fresh locked locked
  run locked "$stand_in" "" "$generate" "FLAG=$flag_b" "$upload" "STAND_IN=$work/writer" \
    "OUTPUT_DIR=$work/locked/out" "OUTPUT_NAME=checker"
  if [ $code -ne 0 ] || ! holds_only locked checker || [ "$(cat "$work/locked/out/checker")" != stamped ]; then
    fail "OUTPUT_DIR as the last place: status $code, $(cat locked.err), left $(ls -A "$work/locked/out")"
  fi
  case $(cat marks/out) in
    "$work/locked/out/.variants-"*/checker) ;;
    *) fail "variants ran from $(cat marks/out), not from OUTPUT_DIR" ;;
  esac
  ok_if_passed "generate.py: runs variants from OUTPUT_DIR when nothing else may"
}

# OUTPUT_DIR not the user's: stamped, but refused when it comes to the output.
refuses_an_output_dir_it_may_not_write() {
  fresh readonly
  chown root:root "$work/readonly/out"
  run readonly "$variants" "" "$generate" "FLAG=$flag_b" "$upload" "OUTPUT_DIR=$work/readonly/out" "OUTPUT_NAME=checker"
  [ $code -eq 1 ] && one_line_with readonly.err "generate.py: OUTPUT_DIR $work/readonly/out: Permission denied" &&
    holds_only readonly || fail "OUTPUT_DIR not writable: status $code, $(cat readonly.err)"
  ok_if_passed "generate.py: a read-only OUTPUT_DIR refused"
}

# INPUT empty: the variants beside generate.py.
runs_the_variants_beside_it_for_an_empty_input() {
  fresh beside
  run beside "$variants" "" "$generate" "FLAG=$flag_a" "INPUT=" "OUTPUT_DIR=$work/beside/out" "OUTPUT_NAME=checker"
  [ $code -eq 0 ] && cmp -s "$work/beside/out/checker" "$made/a/out/checker" || fail "INPUT empty: $(cat beside.err)"
  ok_if_passed "generate.py: an empty INPUT runs the variants beside it"
}

# Stand-ins for the upload: what variants was given, and how it fails.
# marks_folder: a folder the stand-ins write in; sets marks to its path,
# single-quoted for the stand-ins' sh.
marks_folder() {
  mkdir -p marks && chown $user:$user marks
  marks="'${work//\'/\'\\\'\'}/marks'"
}

gives_variants_the_flag_in_its_environment() {
  marks_folder
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >%s/arguments\nprintf "%%s" "$FLAG" >%s/flag\necho "variants: refused for the test" >&2\nexit 1\n' \
    "$marks" "$marks" >records
  fresh stand-in
  run stand-in "$stand_in" "" "$generate" "FLAG=$flag_a" "$upload" "STAND_IN=$work/records" \
    "OUTPUT_DIR=$work/stand-in/out" "OUTPUT_NAME=checker"
  if [ $code -eq 0 ] || [ "$(cat stand-in.err)" != "variants: refused for the test" ]; then
    fail "variants refuses: status $code, stderr: $(cat stand-in.err)"
  elif ! holds_only stand-in; then
    fail "variants refuses: left $(ls -A "$work/stand-in" "$work/stand-in/out")"
  fi
  grep -qF -- "$flag_a" marks/arguments && fail "the flag reached variants' arguments"
  grep -qxF -- "stamp --answer-env FLAG --out " <(sed 's|/.*/checker$||' marks/arguments) ||
    fail "variants was run as: $(cat marks/arguments)"
  [ "$(cat marks/flag)" = "$flag_a" ] || fail "the flag did not reach variants' environment"
  ok_if_passed "generate.py gives variants the flag in its environment, never in its arguments, and passes on its refusal"
}

passes_on_how_variants_fails() {
  printf '#!/bin/sh\nfor a; do [ "$p" = --out ] && echo partial >"$a"; p=$a; done\necho "variants: no space left on device" >&2\nexit 1\n' >partial
  printf '#!/bin/sh\nexit 0\n' >silent
  printf '#!/bin/sh\nkill -9 $$\n' >killed
  printf '#!/bin/sh\necho one >&2\necho two >&2\nexit 3\n' >talkative
  printf 'not an executable\n' >text
  # name | upload | the stand-in's script | environment beyond FLAG and the output | expected line
  local cases=(
    "variants fails after a partial write|$stand_in|partial|$upload|variants: no space left on device"
    "variants writes nothing|$stand_in|silent|$upload|generate.py: variants stamp wrote no checker"
    "variants is killed|$stand_in|killed|$upload|generate.py: variants stamp was killed by signal 9"
    "variants says two lines|$stand_in|talkative|$upload|generate.py: variants stamp exited with status 3"
    "INPUT not an executable|$work/text||$upload|generate.py: INPUT /tmp/upload/variants is not an ELF executable: upload the variants executable"
    "INPUT missing|$work/text||INPUT=/tmp/upload/nothing|generate.py: INPUT /tmp/upload/nothing: No such file or directory"
  )
  local entry name upload_file script environment expected
  for entry in "${cases[@]}"; do
    IFS='|' read -r name upload_file script environment expected <<<"$entry"
    fresh stand-in
    run stand-in "$upload_file" "" "$generate" "FLAG=$flag_a" "$environment" "STAND_IN=$work/$script" \
      "OUTPUT_DIR=$work/stand-in/out" "OUTPUT_NAME=checker"
    if [ $code -eq 0 ] || [ "$(cat stand-in.err)" != "$expected" ]; then
      fail "$name: status $code, stderr: $(cat stand-in.err)"
    elif ! holds_only stand-in; then
      fail "$name: left $(ls -A "$work/stand-in" "$work/stand-in/out")"
    else
      echo "ok   generate.py refuses: $name"
    fi
  done
}

# No place lets a copy run: /tmp and OUTPUT_DIR noexec, the run folder locked.
refuses_when_no_location_lets_variants_run() {
  copy_path
  fresh nowhere locked
  run nowhere "$variants" "$work/nowhere/out" "$generate" "FLAG=$flag_a" "$upload" "OUTPUT_DIR=$work/nowhere/out" \
    "OUTPUT_NAME=checker"
  [ $code -ne 0 ] && one_line_with nowhere.err "generate.py: no location lets variants run (/tmp: Permission denied;" &&
    holds_only nowhere || fail "no place to run: status $code, $(cat nowhere.err)"
  ok_if_passed "generate.py refuses: no location to run from"
}

# Without generate.py's variants beside it, an empty INPUT is refused.
refuses_an_empty_input_without_variants_beside_it() {
  mkdir -p alone && cp "$generate" alone/
  fresh lonely
  run lonely "$variants" "" "$work/alone/generate.py" "FLAG=$flag_a" "INPUT=" "OUTPUT_DIR=$work/lonely/out" \
    "OUTPUT_NAME=checker"
  [ $code -ne 0 ] && one_line_with lonely.err "INPUT is empty and no variants lies beside this script" &&
    holds_only lonely || fail "empty INPUT alone: status $code, $(cat lonely.err)"
  ok_if_passed "generate.py refuses: an empty INPUT with no variants beside it"
}

# Stopped midway: the private copy in $TMPDIR and everything else goes.
stopped_by_sigterm_leaves_nothing() {
  marks_folder
  printf '#!/bin/sh\necho $PPID >%s/started\nexec sleep 170\n' "$marks" >sleeper
  mkdir -p scratch && chown $user:$user scratch
  fresh stopped
  rm -f marks/started
  platform "$stand_in" "" "$generate" "FLAG=$flag_a" "$upload" "STAND_IN=$work/sleeper" "TMPDIR=$work/scratch" \
    "OUTPUT_DIR=$work/stopped/out" "OUTPUT_NAME=checker" >stopped.out 2>stopped.err &
  local sandbox=$!
  for _ in $(seq 600); do [ -s marks/started ] && break; sleep 0.1; done
  if [ ! -s marks/started ]; then
    fail "the stand-in never started"
    kill $sandbox
  else
    [ -n "$(compgen -G "scratch/.variants-*")" ] || fail "the private folder is not in \$TMPDIR"
    kill -TERM "$(cat marks/started)"
  fi
  code=0
  wait $sandbox || code=$?
  [ $code -ne 0 ] && [ -z "$(ls -A scratch)" ] && holds_only stopped ||
    fail "stopped: status $code, left $(ls -A scratch "$work/stopped" "$work/stopped/out")"
  ok_if_passed "generate.py stopped by SIGTERM: \$TMPDIR used first and emptied, nothing written"
}

# The platform's variables, refused before anything is written.
refuses_bad_platform_variables() {
  # name | FLAG | OUTPUT_DIR | OUTPUT_NAME | expected part of the one line
  local out="$work/refused/out"
  local cases=(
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
  local entry name flag output_dir output_name expected
  for entry in "${cases[@]}"; do
    IFS='|' read -r name flag output_dir output_name expected <<<"$entry"
    fresh refused
    run refused "$variants" "" "$generate" "$flag" "$upload" "OUTPUT_DIR=$output_dir" "OUTPUT_NAME=$output_name"
    if [ $code -ne 1 ] || ! one_line_with refused.err "$expected" || [ -s refused.out ]; then
      fail "$name: status $code, stderr: $(cat refused.err)"
    elif ! holds_only refused; then
      fail "$name: left $(ls -A "$work/refused" "$work/refused/out")"
    else
      echo "ok   generate.py refuses: $name"
    fi
  done
}

# What is not variants is refused before it is copied or run: looked at
# first (its size, its first bytes), run with --help only then.  /dev/zero
# here is a device node of the test's own.
refuses_an_input_that_is_no_variants() {
  mknod -m 0666 zero c 1 5
  printf '\177ELF' >big && truncate -s $(((64 << 20) + 1)) big
  cp /bin/true true && cp "$solve" solve
  chmod a+r big true solve
  local no_elf="is not an ELF executable: upload the variants executable"
  local no_help="does not answer --help with 'usage: variants': upload the variants executable"
  # name | INPUT | expected line
  local cases=(
    "an endless device of zeros|$work/zero|generate.py: INPUT $work/zero $no_elf"
    "larger than 64 MiB|$work/big|generate.py: INPUT $work/big is larger than 64 MiB: upload the variants executable"
    "entrypoint.sh, which would run itself|$per_team/entrypoint.sh|generate.py: INPUT $per_team/entrypoint.sh $no_elf"
    "an ELF that prints nothing|$work/true|generate.py: INPUT $work/true $no_help"
    "another tool's ELF|$work/solve|generate.py: INPUT $work/solve $no_help"
  )
  local entry name input expected
  mkdir -p scratch && chown $user:$user scratch
  for entry in "${cases[@]}"; do
    IFS='|' read -r name input expected <<<"$entry"
    fresh refused
    run refused "$variants" "" "$generate" "FLAG=$flag_a" "INPUT=$input" "TMPDIR=$work/scratch" \
      "OUTPUT_DIR=$work/refused/out" "OUTPUT_NAME=checker"
    if [ $code -ne 1 ] || ! one_line_with refused.err "$expected" || [ -s refused.out ]; then
      fail "$name: status $code, stderr: $(cat refused.err)"
    elif ! holds_only refused || [ -n "$(ls -A scratch)" ]; then
      fail "$name: left $(ls -A "$work/refused" "$work/refused/out" scratch)"
    else
      echo "ok   generate.py refuses INPUT: $name"
    fi
  done
}

# started_in_background NAME SCRIPT: a run of the stand-in running SCRIPT,
# in the background with $TMPDIR the folder scratch, its standard output a
# FIFO held open on fd 3 here: it reaches its end once every process of the
# run has ended.  Waits until SCRIPT has written marks/started; sets sandbox
# to the run's pid.
started_in_background() {
  local name=$1 script=$2
  marks_folder
  mkdir -p scratch && chown $user:$user scratch
  fresh "$name"
  rm -f marks/started held && mkfifo held
  exec_run=exec platform "$stand_in" "" "$generate" "FLAG=$flag_a" "$upload" "STAND_IN=$work/$script" \
    "TMPDIR=$work/scratch" "OUTPUT_DIR=$work/$name/out" "OUTPUT_NAME=checker" >held 2>"$name.err" &
  sandbox=$!
  exec 3<held
  for _ in $(seq 600); do [ -s marks/started ] && break; sleep 0.1; done
  [ -s marks/started ] || { kill -KILL $sandbox; fail "the stand-in never started: $(cat "$name.err")"; finish_behaviour; }
}
# ended_in_background: waits for every process of the run to end; sets code
# to the status of the run.
ended_in_background() {
  code=0
  wait $sandbox || code=$?
  cat <&3 >held.out
  exec 3<&-
}
# gone PID: no such process, or only its exit status is left.
gone() { [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }

# A run killed outright runs no `finally`: variants ran from memory, with no
# copy on disk, and what the run set aside goes with it.
killed_leaves_nothing() {
  marks_folder
  printf '#!/bin/sh\necho $PPID $$ >%s/started\nexec sleep 170\n' "$marks" >sleeper
  started_in_background killed sleeper
  local run_pid variants_pid
  read -r run_pid variants_pid <marks/started
  [ -n "$(compgen -G "scratch/.variants-*")" ] || fail "the run's folder is not in \$TMPDIR"
  [ -z "$(compgen -G "scratch/.variants-*/variants")" ] || fail "variants was copied to disk: $(ls -A scratch/*)"
  kill -KILL "$run_pid"
  ended_in_background
  [ $code -ne 0 ] && [ -z "$(ls -A scratch)" ] && holds_only killed ||
    fail "killed: status $code, left $(ls -A scratch "$work/killed" "$work/killed/out")"
  gone "$variants_pid" || { kill -KILL "$variants_pid"; fail "variants outlived the killed run"; }
  ok_if_passed "generate.py killed by SIGKILL: nothing left, variants not left running, no copy of it on disk"
}

# The run and all its processes killed at once: its folder stays until the
# next run, which can take its lock, removes it.
a_killed_runs_folder_goes_with_the_next_run() {
  marks_folder
  printf '#!/bin/sh\necho $$ >%s/started\nexec sleep 170\n' "$marks" >sleeper
  copy_path
  started_in_background killed sleeper
  local folder
  folder=$(compgen -G "scratch/.variants-*/variants" || true)
  [ -n "$folder" ] || fail "variants was not copied to \$TMPDIR: $(ls -A scratch)"
  kill -KILL $sandbox
  ended_in_background
  [ -z "$folder" ] || [ -e "$folder" ] || fail "the killed run's copy went before any other run"
  around=()
  fresh next
  run next "$variants" "" "$generate" "FLAG=$flag_b" "$upload" "TMPDIR=$work/scratch" \
    "OUTPUT_DIR=$work/next/out" "OUTPUT_NAME=checker"
  [ $code -eq 0 ] && holds_only next checker || fail "the next run: status $code, $(cat next.err)"
  [ -z "$(ls -A scratch)" ] || fail "the killed run's folder is left: $(ls -A scratch)"
  ok_if_passed "generate.py: a killed run's copy of variants is removed by the next run"
}

# A run under way holds its folder's lock: another run leaves it alone.
a_live_runs_folder_stays() {
  marks_folder
  mkfifo marks/go && chown $user:$user marks/go
  printf '#!/bin/sh\necho $$ >%s/started\nread line <%s/go\necho "variants: released" >&2\nexit 1\n' \
    "$marks" "$marks" >waiter
  copy_path
  started_in_background live waiter
  around=()
  local folder
  folder=$(compgen -G "scratch/.variants-*/variants" || true)
  [ -n "$folder" ] || fail "variants was not copied to \$TMPDIR: $(ls -A scratch)"
  fresh other
  run other "$variants" "" "$generate" "FLAG=$flag_b" "$upload" "TMPDIR=$work/scratch" \
    "OUTPUT_DIR=$work/other/out" "OUTPUT_NAME=checker"
  [ $code -eq 0 ] && holds_only other checker || fail "the other run: status $code, $(cat other.err)"
  [ -z "$folder" ] || [ -e "$folder" ] || fail "another run removed the folder of a run under way"
  echo go >marks/go
  ended_in_background
  [ $code -eq 1 ] && [ "$(cat live.err)" = "variants: released" ] ||
    fail "the live run, released: status $code, $(cat live.err)"
  [ -z "$(ls -A scratch)" ] && holds_only live || fail "the live run left $(ls -A scratch "$work/live/out")"
  ok_if_passed "generate.py: another run leaves the folder of a run under way"
}

# OUTPUT_DIR a tmpfs too small for the checker, mounted in a mount namespace
# of this behaviour's own: the publish fails and takes its temporary back.
a_full_output_dir_keeps_no_temporary_file() {
  fresh full
  export -f platform
  export setup user
  local out=$work/full/out
  code=0
  unshare --mount --propagation private bash -c '
    mount -t tmpfs -o size=64k,mode=0700,uid=$user,gid=$user tmpfs "$1" || exit 99
    code=0
    platform "${@:2}" >full.out 2>full.err || code=$?
    ls -A "$1" >full.left
    exit $code' full "$out" "$variants" "" "$generate" "FLAG=$flag_a" "$upload" "OUTPUT_DIR=$out" "OUTPUT_NAME=checker" ||
    code=$?
  [ $code -ne 99 ] || skip_behaviour "no tmpfs can be mounted here for a full OUTPUT_DIR"
  [ $code -eq 1 ] && one_line_with full.err "generate.py: OUTPUT_DIR $out: No space left on device" ||
    fail "a full OUTPUT_DIR: status $code, $(cat full.err)"
  [ ! -s full.left ] || fail "a full OUTPUT_DIR holds $(cat full.left)"
  ok_if_passed "generate.py: a full OUTPUT_DIR is left holding no temporary file"
}

# --- entrypoint.sh in an instance container ----------------------------------------
entrypoint=$per_team/entrypoint.sh

takes_the_flag_from_the_platforms_variables() {
  local command=(sh -c 'echo ran; env')
  # name | environment | options | flag expected in the checker
  local cases=(
    "GZCTF_FLAG|GZCTF_FLAG=$flag_a||$flag_a"
    "FLAG|FLAG=$flag_b||$flag_b"
    "GZCTF_FLAG before FLAG|GZCTF_FLAG=$flag_a FLAG=$flag_b||$flag_a"
    "empty GZCTF_FLAG|GZCTF_FLAG= FLAG=$flag_b||$flag_b"
    "--flag-var over both|GZCTF_FLAG=$flag_a FLAG=$flag_b OTHER=$flag_c|--flag-var OTHER|$flag_c"
  )
  local entry name environment options flag assignments words code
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
      echo "ok   entrypoint.sh: $name"
    fi
  done
}

# No command: the checker alone; variants given by $VARIANTS.
without_a_command_stamps_with_the_variants_VARIANTS_names() {
  mkdir -p container && cp "$entrypoint" container/
  rm -f checker
  env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$per_team/variants" container/entrypoint.sh "$work/checker" \
    >out.txt 2>err.txt && [ ! -s out.txt ] && [ ! -s err.txt ] && accepts "$work/checker" "$flag_b" ||
    fail "no command, \$VARIANTS: $(cat err.txt)"
  ok_if_passed "entrypoint.sh: no command, variants from \$VARIANTS"
}

refuses_bad_arguments_and_variables() {
  # name | environment | arguments | status | expected part of the one line
  local cases=(
    "no flag|NOTHING=1|kept echo ran|1|neither GZCTF_FLAG nor FLAG is set"
    "--flag-var unset|FLAG=$flag_b|--flag-var OTHER kept echo ran|1|OTHER is not set"
    "--flag-var not a name|FLAG=$flag_b|--flag-var 1A kept echo ran|1|--flag-var 1A is not a variable name"
    "flag off the form|FLAG=${flag_b:0:41}x|kept echo ran|1|variants: "
    "no variants|FLAG=$flag_b VARIANTS=./nothing|kept echo ran|1|no variants at ./nothing"
    "no checker path|FLAG=$flag_b||2|usage: entrypoint.sh"
    "--flag-var without a name|FLAG=$flag_b|--flag-var|2|usage: entrypoint.sh"
    "an option for CHECKER_PATH|FLAG=$flag_b|--frobnicate echo ran|2|usage: entrypoint.sh"
    "an option after --flag-var|FLAG=$flag_b|--flag-var FLAG --help echo ran|2|usage: entrypoint.sh"
  )
  local entry name environment arguments expected_code expected assignments words code
  for entry in "${cases[@]}"; do
    IFS='|' read -r name environment arguments expected_code expected <<<"$entry"
    printf 'should stay\n' >kept
    read -ra assignments <<<"$environment"
    read -ra words <<<"$arguments"
    code=0
    env -i PATH=/usr/bin:/bin "${assignments[@]}" "$entrypoint" "${words[@]}" >out.txt 2>err.txt || code=$?
    if [ $code -ne "$expected_code" ] || ! one_line_with err.txt "$expected" || [ -s out.txt ]; then
      fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    elif [ "$(cat kept)" != "should stay" ] || [ "$(ls -A)" != "$(printf 'err.txt\nkept\nout.txt')" ]; then
      fail "$name: CHECKER_PATH was written: $(ls -A)"
    else
      echo "ok   entrypoint.sh refuses: $name"
    fi
  done
}

# fake_variants FILE ACTION: a stand-in for variants that does ACTION (sh,
# with $out the --out path and $words its arguments) and exits 0; it needs
# no command but sh's own.
fake_variants() {
  printf '#!/bin/sh\nwords=$*\nwhile [ $# -gt 0 ]; do [ "$1" = --out ] && out=$2; shift; done\n%s\n' "$2" >"$1"
  chmod 0755 "$1"
}

# A stamp that exits 0 is not enough: the checker must then be there, a
# regular non-empty file with its run bit, or the service does not start.
refuses_a_stamp_that_leaves_no_checker() {
  # name | what the stand-in does
  local cases=(
    "writes nothing|exit 0"
    "writes an empty file|: >\"\$out\""
    "writes a file without its run bit|echo checker >\"\$out\"; /bin/chmod 0644 \"\$out\""
    "makes a directory|/bin/mkdir \"\$out\""
  )
  local entry name action code
  for entry in "${cases[@]}"; do
    IFS='|' read -r name action <<<"$entry"
    fake_variants fake "$action"
    rm -rf checker
    code=0
    env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$work/fake" "$entrypoint" "$work/checker" echo ran \
      >out.txt 2>err.txt || code=$?
    if [ $code -ne 1 ] || ! one_line_with err.txt "entrypoint.sh: variants stamp left no runnable checker at $work/checker" ||
      [ -s out.txt ]; then
      fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    else
      echo "ok   entrypoint.sh refuses a stamp that $name"
    fi
  done
}

# An image may hold no more than sh: the script needs nothing else (no
# printenv, dirname or head), nor its standard input.
works_with_shell_built_ins_alone() {
  mkdir -p bare container
  ln -sf /bin/sh bare/sh
  cp "$entrypoint" container/
  fake_variants container/variants "printf '%s\\n' \"\$words\" >\"$work/arguments\"; printf '%s' \"\$GZCTF_FLAG\" >\"$work/flag\"
printf 'checker\\n' >\"\$out\"; /bin/chmod 0755 \"\$out\""
  fake_variants talkative "echo 'variants: the first line' >&2; echo 'variants: the second line' >&2; exit 1"
  local command=(sh -c 'echo ran; printf "%s\n" "${GZCTF_FLAG-unset}"')
  local code
  rm -f checker arguments flag
  code=0
  env -i PATH="$work/bare" GZCTF_FLAG="$flag_a" container/entrypoint.sh "$work/checker" "${command[@]}" \
    >out.txt 2>err.txt || code=$?
  if [ $code -ne 0 ] || [ -s err.txt ] || [ "$(cat out.txt)" != "$(printf 'ran\nunset')" ]; then
    fail "sh alone: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
  elif [ "$(cat arguments)" != "stamp --answer-env GZCTF_FLAG --out $work/checker" ] ||
    [ "$(cat flag)" != "$flag_a" ]; then
    fail "sh alone: the variants beside it was run as '$(cat arguments)' with the flag '$(cat flag)'"
  fi
  code=0
  env -i PATH="$work/bare" FLAG="$flag_b" VARIANTS="$work/talkative" "$entrypoint" "$work/checker" echo ran \
    >out.txt 2>err.txt || code=$?
  [ $code -eq 1 ] && [ ! -s out.txt ] && [ "$(cat err.txt)" = "variants: the first line" ] ||
    fail "sh alone, a failed stamp: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
  ok_if_passed "entrypoint.sh: sh alone on the PATH"
}

# A container may start it with no standard input at all.
works_with_standard_input_closed() {
  rm -f checker
  local code=0
  env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$per_team/variants" "$entrypoint" "$work/checker" sh -c 'echo ran' \
    >out.txt 2>err.txt <&- || code=$?
  [ $code -eq 0 ] && [ ! -s err.txt ] && [ "$(cat out.txt)" = ran ] && accepts "$work/checker" "$flag_b" ||
    fail "standard input closed: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
  ok_if_passed "entrypoint.sh: standard input closed"
}

# --- both scripts, asked what they are --------------------------------------------
# --help and --version answer on stdout and exit 0, with or without the
# platform's variables, and stamp nothing: not OUTPUT_NAME, not a file named
# after the option, not CHECKER_PATH.
answer_help_and_version() {
  # script | option | its first line
  local cases=(
    "generate.py|--help|usage: generate.py (FLAG, INPUT, OUTPUT_DIR and OUTPUT_NAME in the environment)"
    "generate.py|--version|generate.py $version"
    "entrypoint.sh|--help|usage: entrypoint.sh [--flag-var NAME] CHECKER_PATH [COMMAND...]"
    "entrypoint.sh|--version|entrypoint.sh $version"
  )
  local platform=(FLAG="$flag_a" GZCTF_FLAG="$flag_a" INPUT= OUTPUT_DIR="$work/out" OUTPUT_NAME=checker
                  VARIANTS="$per_team/variants")
  local entry script option first run code environment
  for entry in "${cases[@]}"; do
    IFS='|' read -r script option first <<<"$entry"
    run=("$per_team/$script")
    [ "$script" = entrypoint.sh ] || run=(/usr/bin/python3 "$per_team/$script")
    for environment in bare platform; do
      local assignments=()
      [ $environment = bare ] || assignments=("${platform[@]}")
      find . -mindepth 1 -delete && mkdir out
      code=0
      env -i PATH=/usr/bin:/bin "${assignments[@]}" "${run[@]}" "$option" >said.txt 2>err.txt || code=$?
      if [ $code -ne 0 ] || [ -s err.txt ] || [ "$(head -n 1 said.txt)" != "$first" ]; then
        fail "$script $option ($environment): status $code, stdout: $(cat said.txt), stderr: $(cat err.txt)"
      elif [ "$option" = --version ] && [ "$(wc -l <said.txt)" -ne 1 ]; then
        fail "$script $option ($environment): more than one line: $(cat said.txt)"
      elif [ -n "$(ls -A out)" ] || [ "$(ls -A)" != "$(printf 'err.txt\nout\nsaid.txt')" ]; then
        fail "$script $option ($environment): something was stamped: $(ls -A . out | tr '\n' ' ')"
      else
        echo "ok   $script $option ($environment): '$first'"
      fi
    done
  done
}

tests=$(cd "$(dirname "$0")/.." && pwd)
case $side:$behaviour in
  generate:setup) generate_setup ;;
  generate:cleanup) generate_cleanup ;;
  *)
    is_listed "$behaviour" "$side" || unknown_behaviour "$side $behaviour"
    if [ "$side:$behaviour" = generate:stamps_a_checker_for_each_flag ]; then
      # Its checkers are the ones later behaviours compare with: kept in made.
      enter_generate made
      "$behaviour"
      exit $status
    elif [ "$side" = generate ]; then
      enter_generate "$behaviour"
    else
      enter_behaviour "$work" "$behaviour"
      work=$PWD
    fi
    "$behaviour"
    finish_behaviour ;;
esac
