#!/bin/bash
# variants stamp and build prove each checker by running it, on whatever host
# they run: with any of their standard streams closed, under every level of
# vm.memfd_noexec (set in a PID namespace of the test's own, never on the
# host), on a kernel without MFD_EXEC, and under a file-size limit.  The
# private file a proof runs from where memory may not be run is never left
# behind: after a success, a failure, or a SIGTERM during the proof; one a
# SIGKILL leaves is removed by the next run.  One behaviour per run.
# usage: variants_hosts.sh BEHAVIOUR VARIANTS ENTRYPOINT WORK
#   BEHAVIOUR: setup (a key, the teams and a checker without landing pads,
#   in WORK/shared), cleanup, or one of the behaviours below
#   ENTRYPOINT: the per-team entrypoint.sh, which calls variants stamp
# The behaviours that set vm.memfd_noexec, mount or trace need root,
# unshare, strace and a kernel with vm.memfd_noexec: skipped (77) without.
set -euo pipefail
# These run in PID and mount namespaces of their own (in_namespace).
namespaced_behaviours=(
  every_level_of_memfd_noexec refuses_where_no_folder_may_run_it leaves_no_private_file
  the_next_run_removes_the_private_file_a_killed_one_left many_proofs_at_once_from_private_files
)
behaviours=(
  any_closed_standard_stream "${namespaced_behaviours[@]}" runs_where_the_kernel_has_no_MFD_EXEC
  refuses_a_file_size_limit_in_memory
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 variants=$2 entrypoint=$3 work=$4
python=${SYSTEM_PYTHON3:-python3}
source "$(dirname "$0")/variants_fixtures.sh"
shared=$work/shared
ulimit -c 0  # the checkers that abort on purpose leave no core

answer='abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}'
pattern='ctfx{????????????_fixed_part_of_the_}20??}'
build_listing=$'1-alpha\n2-beta\nSHA256SUMS\nmanifest.csv\nmanifest.json'

setup() {
  rm -rf "$work" && mkdir -p "$shared" && cd "$shared"
  "$variants" new-key key
  printf '%s\n' Alpha Beta >teams
  "$variants" stamp --answer "$answer" --out sound
  without_landing_pads sound handlerless
}

# tool_command KIND FOLDER [BASE_CHECKER]: sets `command` to the stamp or build
# (KIND) that makes its output in FOLDER, from BASE_CHECKER when given.
tool_command() {
  local from=()
  [ -z "${3-}" ] || from=(--from "$3")
  case $1 in
    stamp) command=("$variants" stamp --answer "$answer" --out "$2/checker" "${from[@]}") ;;
    build) command=("$variants" build --teams "$shared/teams" --key "$shared/key" --pattern "$pattern"
                    --out "$2/out" --jobs "${build_jobs:-2}" "${from[@]}") ;;
  esac
}

# made KIND FOLDER: FOLDER holds what the tool makes and nothing else; a
# stamped checker says yes to its answer.
made() {
  case $1 in
    stamp) [ "$(ls -A "$2")" = checker ] && accepts "$2/checker" "$answer" ;;
    build) [ "$(ls -A "$2")" = out ] && [ "$(ls -A "$2/out")" = "$build_listing" ] ;;
  esac
}

# empty FOLDER...: every FOLDER is empty.
empty() {
  local folder
  for folder; do [ -z "$(ls -A "$folder")" ] || return 1; done
}

# --- the standard streams ---------------------------------------------------------
# with_closed "FDS" COMMAND...: COMMAND with the descriptors FDS closed.
with_closed() {
  local fds=$1 fd
  shift
  (
    for fd in $fds; do eval "exec $fd<&-"; done
    exec "$@"
  )
}

any_closed_standard_stream() {
  local closed kind code
  for closed in 0 1 2 "0 1 2"; do
    for kind in stamp build; do
      mkdir "$kind-$closed"
      tool_command "$kind" "$kind-$closed"
      code=0
      with_closed "$closed" "${command[@]}" || code=$?
      if [ $code -ne 0 ] || ! made "$kind" "$kind-$closed"; then
        fail "$kind with descriptors $closed closed: status $code, made: $(ls -RA "$kind-$closed")"
      else
        echo "ok   $kind with descriptors $closed closed"
      fi
    done
    # A container started without standard input calls the entrypoint so.
    code=0
    VARIANTS=$variants FLAG=$answer with_closed "$closed" "$entrypoint" "entrypoint-$closed" true || code=$?
    if [ $code -ne 0 ] || ! accepts "entrypoint-$closed" "$answer"; then
      fail "entrypoint.sh with descriptors $closed closed: status $code"
    else
      echo "ok   entrypoint.sh with descriptors $closed closed"
    fi
  done
}

# --- vm.memfd_noexec, in a PID namespace of the behaviour's own -------------------
# The behaviours below run in it whole: see in_namespace at the end.

# memfd_noexec LEVEL: sets it for this PID namespace; refused anywhere but
# in the namespace's first process, so that the host's is never touched.
memfd_noexec() {
  if [ "$$" -ne 1 ] || [ -z "${HOSTS_IN_NAMESPACE-}" ]; then
    echo "FAIL not in a PID namespace of its own: vm.memfd_noexec is left alone"
    exit 1
  fi
  echo "$1" >/proc/sys/vm/memfd_noexec
}

# noexec_folder NAME: an empty tmpfs mounted noexec on ./NAME; the mount
# namespace is the behaviour's own, so it goes when the behaviour ends.
noexec_folder() {
  mkdir "$1"
  mount -t tmpfs -o noexec,size=16m tmpfs "$1"
}

# Each level, stamp and build: the checker is run and nothing is left but
# the output, neither in $TMPDIR nor beside the output.  At 2, with $TMPDIR
# mounted noexec, the private file lies beside the output instead.
every_level_of_memfd_noexec() {
  local level kind code where
  mkdir tmp
  noexec_folder noexec-tmp
  for level in 0 1 2; do
    memfd_noexec "$level"
    for kind in stamp build; do
      for where in tmp noexec-tmp; do
        [ "$where" = tmp ] || [ "$level" = 2 ] || continue
        mkdir "$kind-$level-$where"
        # One job: its one checker file serves both teams, the second
        # stamped over the first.
        build_jobs=1 tool_command "$kind" "$kind-$level-$where"
        code=0
        TMPDIR=$PWD/$where "${command[@]}" >out.txt 2>err.txt || code=$?
        if [ $code -ne 0 ] || ! made "$kind" "$kind-$level-$where" || ! empty "$where"; then
          fail "$kind at vm.memfd_noexec=$level, TMPDIR $where: status $code, $(cat err.txt), left in TMPDIR: $(ls -A "$where")"
        else
          echo "ok   $kind at vm.memfd_noexec=$level, TMPDIR $where"
        fi
      done
    done
  done
}

# At 2, where neither $TMPDIR nor the output's folder may run a file: one
# line that names vm.memfd_noexec, status 1, nothing left.
refuses_where_no_folder_may_run_it() {
  noexec_folder noexec-tmp
  memfd_noexec 2
  local kind why
  for kind in stamp build; do
    noexec_folder "$kind"
    tool_command "$kind" "$kind"
    if ! why=$(export TMPDIR=$PWD/noexec-tmp && refused 1 "vm.memfd_noexec" "${command[@]}"); then
      fail "$kind with no folder that may run it: $why"
    elif ! empty "$kind" noexec-tmp; then
      fail "$kind with no folder that may run it left: $(ls -A "$kind" noexec-tmp)"
    else
      echo "ok   $kind with no folder that may run it: $(cat refused.err)"
    fi
  done
  # An --out that is written through (a device of our own here) lends its
  # folder to no private file: beside /dev/null that would be /dev.
  mkdir device-folder
  mknod device-folder/null c 1 3
  if ! why=$(export TMPDIR=$PWD/noexec-tmp &&
             refused 1 "vm.memfd_noexec" "$variants" stamp --answer "$answer" --out device-folder/null); then
    fail "stamp to a device with no folder that may run it: $why"
  elif [ "$(ls -A device-folder)" != null ] || [ ! -c device-folder/null ]; then
    fail "stamp to a device made a file beside it: $(ls -A device-folder)"
  else
    echo "ok   stamp to a device runs no private file beside it"
  fi
}

# At 2, many proofs at once, each from a private file of its own, while the
# other workers start checkers: no run meets a file another worker's child
# still holds open for writing (ETXTBSY).
many_proofs_at_once_from_private_files() {
  memfd_noexec 2
  mkdir tmp out-folder
  for n in $(seq 1 64); do echo "team $n"; done >many
  local code=0
  TMPDIR=$PWD/tmp "$variants" build --teams many --key "$shared/key" --pattern "$pattern" \
    --out out-folder/out --jobs 6 >out.txt 2>err.txt || code=$?
  if [ $code -ne 0 ] || ! empty tmp || [ "$(ls -A out-folder)" != out ]; then
    fail "64 teams on 6 workers at vm.memfd_noexec=2: status $code, $(cat err.txt)"
  else
    echo "ok   64 teams on 6 workers at vm.memfd_noexec=2, each proof from a private file"
  fi
}

# tool_child PID [NAME]: the first child of PID (named NAME), once it has
# one (or nothing when PID ends first).
tool_child() {
  local child named=()
  [ -z "${2-}" ] || named=(-x "$2")
  for _ in $(seq 1 600); do
    child=$(pgrep -P "$1" "${named[@]}" | head -n 1) && [ -n "$child" ] && { echo "$child"; return 0; }
    [ -e "/proc/$1" ] || return 1
    sleep 0.05
  done
  return 1
}

# At 2 the proof runs from a private file in $TMPDIR: it is gone after a
# failed proof, and after a SIGTERM while it is written (the tool held at its
# fchmod) or while the checker runs (its start held at execveat).  The
# output's folder is left empty too.
leaves_no_private_file() {
  memfd_noexec 2
  mkdir tmp
  local kind hold code tracer pid checker expected
  for kind in stamp build; do
    mkdir "$kind-failed"
    tool_command "$kind" "$kind-failed" "$shared/handlerless"
    code=0
    TMPDIR=$PWD/tmp "${command[@]}" >out.txt 2>err.txt || code=$?
    if [ $code -ne 1 ] || ! grep -qF "not proven: it was killed by signal" err.txt || ! empty tmp "$kind-failed"; then
      fail "$kind, a failed proof: status $code, $(cat err.txt), left: $(ls -A tmp "$kind-failed")"
    else
      echo "ok   $kind, a failed proof: nothing left"
    fi

    for hold in fchmod:delay_exit execveat:delay_enter; do
      mkdir "$kind-${hold%%:*}"
      tool_command "$kind" "$kind-${hold%%:*}"
      TMPDIR=$PWD/tmp strace -f -o "strace-$kind-${hold%%:*}.log" -e trace="${hold%%:*}" \
        -e inject="$hold=3000000:when=1" "${command[@]}" >out.txt 2>err.txt &
      tracer=$!
      # The tool is the tracer's child (strace starts others of its own to
      # probe the kernel); held at the call, it is the one to stop.
      if ! pid=$(tool_child $tracer "$(basename "$variants")"); then
        fail "$kind held at ${hold%%:*}: the tool never started"
        continue
      fi
      if [ "${hold%%:*}" = fchmod ]; then
        until [ -n "$(ls -A tmp)" ]; do [ -e "/proc/$pid" ] || break; sleep 0.05; done
      else
        checker=$(tool_child "$pid") || true
      fi
      kill -TERM "$pid"
      code=0
      wait $tracer || code=$?
      expected=$((128 + $(kill -l TERM)))
      if [ $code -ne $expected ] || ! empty tmp "$kind-${hold%%:*}"; then
        fail "$kind, SIGTERM held at ${hold%%:*}: status $code (expected $expected), $(cat err.txt), left: $(ls -A tmp "$kind-${hold%%:*}")"
      else
        echo "ok   $kind, SIGTERM held at ${hold%%:*}: status $code, nothing left"
      fi
    done
  done
}

# At 2, a tool killed (SIGKILL) while its private file has a name (at the
# file's fchmod, before a byte is written) leaves it in $TMPDIR; the next
# run removes it, and not one a living run holds (by its flock).
the_next_run_removes_the_private_file_a_killed_one_left() {
  memfd_noexec 2
  mkdir tmp
  local kind code holder left
  for kind in stamp build; do
    mkdir "$kind-killed" "$kind-next"
    tool_command "$kind" "$kind-killed"
    code=0
    TMPDIR=$PWD/tmp strace -f -o "strace-$kind.log" -e trace=fchmod -e inject=fchmod:signal=KILL:when=1 \
      "${command[@]}" >out.txt 2>err.txt || code=$?
    left=$(compgen -G 'tmp/.checker-proof-*' | wc -l)
    if [ $code -ne $((128 + $(kill -l KILL))) ] || [ "$left" -ne 1 ]; then
      fail "$kind killed at its private file's fchmod: status $code, $left private files left"
      continue
    fi
    printf 'held\n' >tmp/.checker-proof-HELD00
    (exec 9<tmp/.checker-proof-HELD00 && flock 9 && exec sleep 300) >/dev/null 2>&1 &
    holder=$!
    until ! flock -n tmp/.checker-proof-HELD00 true; do sleep 0.05; done
    tool_command "$kind" "$kind-next"
    code=0
    TMPDIR=$PWD/tmp "${command[@]}" >out.txt 2>err.txt || code=$?
    left=$(ls -A tmp | tr '\n' ' ')
    kill $holder
    wait $holder 2>/dev/null || true
    rm -f tmp/.checker-proof-HELD00
    if [ $code -ne 0 ] || ! made "$kind" "$kind-next" || [ "$left" != ".checker-proof-HELD00 " ]; then
      fail "$kind after a killed one: status $code, $(cat err.txt), left in TMPDIR: $left"
    else
      echo "ok   $kind after a killed one: its private file removed, the held one kept"
    fi
  done
}

# --- older kernels, and a file-size limit -----------------------------------------
# Before Linux 6.3, memfd_create refuses MFD_EXEC with EINVAL: the memory
# file is made again without it (the first call is made to fail so here).
runs_where_the_kernel_has_no_MFD_EXEC() {
  local kind code
  [ -n "$(command -v strace)" ] || skip_behaviour "needs strace"
  for kind in stamp build; do
    mkdir "$kind"
    tool_command "$kind" "$kind"
    code=0
    strace -f -ff -o "strace-$kind.log" -e trace=memfd_create -e inject=memfd_create:error=EINVAL:when=1 \
      "${command[@]}" >out.txt 2>err.txt || code=$?
    if [ $code -ne 0 ] || ! made "$kind" "$kind"; then
      fail "$kind without MFD_EXEC: status $code, $(cat err.txt)"
    elif ! grep -q -E 'memfd_create\("checker", [A-Z_|]*(MFD_EXEC|0x10)[A-Z_|]*\) = -1 EINVAL' "strace-$kind.log".*; then
      fail "$kind without MFD_EXEC: its first memory file did not ask for MFD_EXEC: $(cat "strace-$kind.log".*)"
    else
      echo "ok   $kind without MFD_EXEC: made again without it"
    fi
  done
}

# Under `ulimit -f` below the checker's size the proof's memory file is the
# first write to fail: one line naming it, status 1, nothing left.
refuses_a_file_size_limit_in_memory() {
  local kind why
  for kind in stamp build; do
    mkdir "$kind"
    tool_command "$kind" "$kind"
    # SIGXFSZ ignored, as the tools do themselves, so the write fails with EFBIG.
    if ! why=$(trap '' XFSZ && ulimit -f 512 && refused 1 "the stamped checker in memory: File too large" "${command[@]}"); then
      fail "$kind under ulimit -f 512: $why"
    elif ! empty "$kind"; then
      fail "$kind under ulimit -f 512 left: $(ls -A "$kind")"
    else
      echo "ok   $kind under ulimit -f 512: $(cat refused.err)"
    fi
  done
}

# in_namespace: the behaviour runs again in PID and mount
# namespaces of its own, as their first process; skipped where that, or
# what it needs, is missing.
in_namespace() {
  [ -z "${HOSTS_IN_NAMESPACE-}" ] || return 0
  local unshare_said=
  if [ "$(id -u)" -ne 0 ] || [ -z "$(command -v unshare)" ] || [ -z "$(command -v strace)" ] ||
    [ ! -f /proc/sys/vm/memfd_noexec ] || ! unshare_said=$(unshare --pid --fork --mount-proc true 2>&1); then
    skip_behaviour "needs root, unshare, strace and a kernel with vm.memfd_noexec (Linux 6.3 or later) $unshare_said"
  fi
  HOSTS_IN_NAMESPACE=1 exec unshare --pid --fork --mount-proc "$0" "$behaviour" "$variants" "$entrypoint" "$work"
}

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  *)
    if is_listed "$behaviour" namespaced; then
      in_namespace
      enter_behaviour "$work" "$behaviour"
      "$behaviour"
      # The tmpfs mounts go with the namespace; unmounted first so the folder can be removed.
      for mount in noexec-tmp stamp build; do
        if mountpoint -q "$mount"; then umount "$mount"; fi
      done
      finish_behaviour
    fi
    run_behaviour "$work" "$behaviour" ;;
esac
