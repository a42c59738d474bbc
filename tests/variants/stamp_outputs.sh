#!/bin/bash
# Where variants stamp writes, one behaviour per run: a regular or absent
# --out or --archive is replaced through a temporary file; a device, FIFO or
# standard output is written through in place and never replaced; a link is
# followed to its target.  A refused, failed or stopped stamp leaves every
# file as it was; two stamps at once never mix their pairs; any name the
# file system takes is taken.  The devices are nodes made in the behaviour's
# own folder, never the host's.
# usage: stamp_outputs.sh BEHAVIOUR VARIANTS WORK
set -euo pipefail
behaviours=(
  a_device_or_fifo_or_standard_output_is_written_through a_link_is_followed_to_its_target
  a_name_the_file_system_takes_is_taken the_same_file_twice_is_a_wrong_command_line
  a_bind_mount_of_the_folder_is_the_same_folder
  a_refused_stamp_changes_nothing a_stopped_stamp_leaves_the_folder_as_it_was
  one_stop_ends_a_wait_on_a_fifo the_next_stamp_removes_what_a_killed_one_left
  two_stamps_at_once_never_mix_their_pairs two_stamps_lock_two_folders_in_one_order
  a_fifo_is_read_as_the_answer_file_and_refused_as_the_base_checker
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 variants=$2 work=$3
python=${SYSTEM_PYTHON3:-python3}
source "$(dirname "$0")/variants_fixtures.sh"
ulimit -c 0

answer='abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}'
other_answer='wxyz{~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~9876}'
stamp() { "$variants" stamp --answer "$answer" "$@"; }

# The pair stamped into plain new files, which every other way is compared with.
reference() { stamp --out ref --archive ref.tgz; }

# unpacked_checker ARCHIVE: the checker inside it, on stdout.
unpacked_checker() { tar -xzOf "$1" checker; }

no_temporary_left() {
  local left
  left=$(find . -name '.tmp-*' -o -name '*.tmp-*')
  [ -z "$left" ] || fail "$1: temporary files left: $left"
}

# kept FILE BYTES MODE: FILE still holds BYTES with MODE.
kept() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ] && [ "$(stat -c %a "$1")" = "$3" ]; }

needs_root() { [ "$(id -u)" -eq 0 ] || skip_behaviour "$1 needs root"; }

# --- written through in place, or replaced ------------------------------------------
a_device_or_fifo_or_standard_output_is_written_through() {
  needs_root "making a device node"
  reference
  mknod null c 1 3
  stamp --out ./null --archive ./null || fail "--out and --archive on a null device"
  [ -c null ] || fail "the null device was replaced by $(stat -c %F null)"

  # A FIFO waits for its reader, and is written in full before any rename:
  # with more of the archive still to come than a pipe holds, the writer
  # cannot have closed it, and nothing may be renamed yet.
  mkfifo fifo
  # A reader that finds no writer gives up rather than waits for ever.
  (timeout 20 bash -c '{ head -c 100000 && { [ -e renamed ] && echo early >order; cat; }; } <fifo' >from-fifo) &
  local reader=$!
  stamp --out renamed --archive fifo || fail "--archive on a FIFO"
  wait $reader || true
  [ -p fifo ] || fail "the FIFO was replaced by $(stat -c %F fifo)"
  cmp -s from-fifo ref.tgz || fail "the FIFO's reader did not read the archive"
  [ ! -f order ] || fail "the checker was renamed before the FIFO was written in full"

  # /dev/stdout as the host has it, but a link in this folder, bound over
  # /dev in a mount namespace of this run alone: a stamp that replaced it
  # would replace only that link.
  mkdir dev && ln -s /proc/self/fd/1 dev/stdout
  unshare -m bash -c 'mount --bind dev /dev && exec "$@"' run \
    "$variants" stamp --answer "$answer" --out /dev/stdout --archive piped.tgz | cat >from-stdout
  [ -L dev/stdout ] || fail "/dev/stdout was replaced by $(stat -c %F dev/stdout)"
  cmp -s from-stdout ref || fail "--out /dev/stdout on a pipe did not write the checker there"
  cmp -s piped.tgz ref.tgz || fail "the archive beside --out /dev/stdout"
  no_temporary_left "written through"
  ok_if_passed "a null device, a FIFO (after its reader comes) and standard output are written through, never replaced"
}

a_link_is_followed_to_its_target() {
  reference
  mkdir targets beside
  printf 'old\n' >targets/checker && chmod 600 targets/checker
  ln -s ../targets/checker beside/to-checker
  ln -s ../targets/new.tgz beside/to-new  # dangling: its target is made
  stamp --out beside/to-checker --archive beside/to-new || fail "stamp through two links"
  [ -L beside/to-checker ] && [ -L beside/to-new ] || fail "a link was replaced"
  cmp -s targets/checker ref || fail "the link's target does not hold the checker"
  cmp -s targets/new.tgz ref.tgz || fail "the dangling link's target does not hold the archive"
  [ "$(stat -c %a targets/checker)" = 755 ] || fail "the target's mode is $(stat -c %a targets/checker)"
  no_temporary_left "through links"
  ok_if_passed "a link is followed: its target is replaced, or made when the link dangles"
}

a_name_the_file_system_takes_is_taken() {
  local name
  name=$(printf 'c%.0s' {1..255})
  stamp --out "$name" --archive "${name:0:250}.tgz" || fail "a 255-byte name"
  [ -x "$name" ] && [ -f "${name:0:250}.tgz" ] || fail "the 255-byte names were not written"
  no_temporary_left "long names"
  ok_if_passed "names of 254 and 255 bytes are written"
}

# --- the same file twice ------------------------------------------------------------
the_same_file_twice_is_a_wrong_command_line() {
  mkdir sub
  printf 'old\n' >kept && chmod 640 kept
  ln -s kept link-to-kept
  ln -s absent link-to-absent
  ln kept sub/hard-link-to-kept
  # name | --out | --archive
  local cases=(
    "the same name|kept|kept"
    "two spellings|kept|./sub/../kept"
    "through a link|kept|link-to-kept"
    "two hard links|kept|sub/hard-link-to-kept"
    "a file not there yet, two spellings|absent|sub/../absent"
    "a dangling link to the other|absent|link-to-absent"
  )
  local entry name out archive why
  for entry in "${cases[@]}"; do
    IFS='|' read -r name out archive <<<"$entry"
    if ! why=$(refused 2 "name one file" stamp --out "$out" --archive "$archive"); then
      fail "$name: $why"
    elif ! kept kept old 640 || [ -e absent ]; then
      fail "$name: a file was written"
    fi
  done
  no_temporary_left "the same file twice"
  ok_if_passed "--out and --archive naming one regular file (spelt twice, through a link, two hard links) is a wrong command line"
}

# A folder and a bind mount of it are one folder, whatever the paths say:
# one name in both is one file.  The mount is made in a mount namespace of
# this run alone.
a_bind_mount_of_the_folder_is_the_same_folder() {
  needs_root "a bind mount"
  mkdir d1 d2
  printf 'old\n' >d1/kept && chmod 640 d1/kept
  # name | --out | --archive
  local cases=("a file there|d1/kept|d2/kept" "a file not there yet|d1/absent|d2/absent")
  local entry name out archive why
  for entry in "${cases[@]}"; do
    IFS='|' read -r name out archive <<<"$entry"
    if ! why=$(refused 2 "name one file" unshare -m bash -c 'mount --bind d1 d2 && exec "$@"' run \
      "$variants" stamp --answer "$answer" --out "$out" --archive "$archive"); then
      fail "$name: $why"
    elif ! kept d1/kept old 640 || [ -e d1/absent ]; then
      fail "$name: a file was written"
    fi
  done
  # Two names in the bound folders are two files.
  unshare -m bash -c 'mount --bind d1 d2 && exec "$@"' run \
    "$variants" stamp --answer "$answer" --out d1/o --archive d2/o.tgz || fail "two names through a bind mount"
  [ -x d1/o ] && [ -f d1/o.tgz ] || fail "two names through a bind mount: $(ls -A d1)"
  no_temporary_left "a bind mount"
  ok_if_passed "one name in a folder and in a bind mount of it is one file: a wrong command line"
}

# --- refused, failed or stopped: nothing changes ------------------------------------
a_refused_stamp_changes_nothing() {
  needs_root "a read-only bind mount and a device node"
  mkdir a-folder ro
  printf 'kept\n' >ro/s.out && chmod 600 ro/s.out
  mknod full c 1 7
  # name | --out | --archive | expected part of the line
  local cases=(
    "--out a directory|a-folder|s.tgz|a-folder: a directory"
    "--out in a read-only folder|ro/s.out|s.tgz|ro: Read-only file system"
    "--archive a full device|s.out|full|full: No space left on device"
    "--out a full device|full|s.tgz|full: No space left on device"
  )
  # stamp_refused NAME OUT ARCHIVE EXPECTED: what stood there is kept.
  stamp_refused() {
    printf 'old archive\n' >s.tgz && chmod 640 s.tgz &&
      printf 'old checker\n' >s.out && chmod 700 s.out || return
    # The read-only folder is a bind mount in a mount namespace of this run
    # alone: mode bits do not stop root.
    refused 1 "$4" unshare -m bash -c 'mount --bind -o ro ro ro && exec "$@"' run \
      "$variants" stamp --answer "$answer" --out "$2" --archive "$3" || return
    kept s.tgz 'old archive' 640 && kept s.out 'old checker' 700 && kept ro/s.out kept 600 ||
      { echo "a file that stood there was changed"; return 1; }
  }
  each_case refused stamp_refused "${cases[@]}"
  no_temporary_left "refused"
  ok_if_passed "a refused stamp leaves --out and --archive as they were"
}

a_stopped_stamp_leaves_the_folder_as_it_was() {
  command -v strace >/dev/null || skip_behaviour "stopping a stamp at a chosen system call needs strace"
  reference
  # The signal is sent to the stamp as it enters the system call: at the
  # second temporary file's fchmod, at the lock before the renames (the
  # third flock: the first two hold the temporaries), or at the first
  # rename (then every rename is finished).
  # signal | system call and which of them | what is left
  local cases=(
    "INT|fchmod:when=2|nothing"
    "TERM|fchmod:when=2|nothing"
    "HUP|flock:when=3|nothing"
    "TERM|rename,renameat,renameat2:when=1|the pair"
    "INT|rename,renameat,renameat2:when=1|the pair"
  )
  local entry signal call left code number
  for entry in "${cases[@]}"; do
    IFS='|' read -r signal call left <<<"$entry"
    mkdir run && cd run
    code=0
    strace -o ../strace.log -qq -e inject="${call%%:*}:signal=$signal:${call#*:}" \
      "$variants" stamp --answer "$answer" --out o --archive o.tgz 2>err || code=$?
    number=$(kill -l "$signal")
    if [ $code -ne $((128 + number)) ]; then
      fail "SIG$signal at $call: status $code, $(cat err)"
    elif [ "$left" = nothing ] && [ -n "$(ls -A | grep -vx err)" ]; then
      fail "SIG$signal at $call: left $(ls -A | tr '\n' ' ')"
    elif [ "$left" = "the pair" ] && ! { cmp -s o ../ref && cmp -s o.tgz ../ref.tgz; }; then
      fail "SIG$signal at $call: the renames were not all finished: $(ls -A | tr '\n' ' ')"
    fi
    cd .. && rm -rf run
  done
  ok_if_passed "SIGINT, SIGTERM, SIGHUP: nothing left before the renames, all of them after, status 128 + the signal"
}

# One SIGTERM ends a stamp that waits on a FIFO: for a reader to open it,
# or on a reader that never reads (this shell's, holding the FIFO open).
one_stop_ends_a_wait_on_a_fifo() {
  mkfifo fifo
  local reader pid code waited
  for reader in none "one that never reads"; do
    if [ "$reader" = none ]; then
      "$variants" stamp --answer "$answer" --out fifo --archive o.tgz 2>err &
    else
      exec 7<>fifo
      "$variants" stamp --answer "$answer" --out fifo --archive o.tgz 2>err 7>&- &
    fi
    pid=$!
    sleep 2  # past the proof, waiting on the FIFO
    kill -TERM $pid
    for waited in $(seq 100); do [ -e /proc/$pid ] || break; sleep 0.1; done
    if [ -e /proc/$pid ]; then
      fail "reader $reader: still running 10 s after one SIGTERM"
      kill -KILL $pid
    fi
    code=0
    wait $pid || code=$?
    [ "$reader" = none ] || exec 7>&-
    [ $code -eq $((128 + $(kill -l TERM))) ] || fail "reader $reader: status $code, $(cat err)"
    [ ! -e o.tgz ] || fail "reader $reader: the archive was written"
    [ "$(cat err)" = "variants: stopped by Terminated; no file was replaced" ] || fail "reader $reader: $(cat err)"
  done
  no_temporary_left "a stop at a FIFO"
  ok_if_passed "one SIGTERM ends a stamp waiting on a FIFO with no reader, or with one that never reads"
}

# A stamp killed with SIGKILL (at its first rename) leaves its temporaries;
# the next stamp into that folder removes them, and nothing any run holds.
the_next_stamp_removes_what_a_killed_one_left() {
  command -v strace >/dev/null || skip_behaviour "killing a stamp at a chosen system call needs strace"
  command -v flock >/dev/null || skip_behaviour "holding a file as a living run does needs flock"
  local code=0
  strace -o strace.log -qq -e inject=rename,renameat,renameat2:signal=KILL:when=1 \
    "$variants" stamp --answer "$answer" --out o --archive o.tgz 2>err || code=$?
  [ $code -eq $((128 + $(kill -l KILL))) ] || fail "the killed stamp: status $code, $(cat err)"
  local left
  left=$(compgen -G '.tmp-unwound-*' | wc -l)
  [ "$left" -eq 2 ] || fail "the killed stamp left $left temporaries, not its two"
  # One a run still holds, and a file of another name alike.
  printf 'held\n' >.tmp-unwound-HELD00 && printf 'mine\n' >.tmp-unwound-other
  (exec 9<.tmp-unwound-HELD00 && flock 9 && exec sleep 300) >/dev/null 2>&1 &
  local holder=$!
  until ! flock -n .tmp-unwound-HELD00 true; do sleep 0.05; done
  stamp --out o --archive o.tgz || fail "the next stamp"
  [ "$(compgen -G '.tmp-unwound-*' | sort | tr '\n' ' ')" = ".tmp-unwound-HELD00 .tmp-unwound-other " ] ||
    fail "left after the next stamp: $(compgen -G '.tmp-unwound-*' | tr '\n' ' ')"
  kill $holder
  wait $holder 2>/dev/null || true
  ok_if_passed "the next stamp removes the temporaries of a killed one, and not a file a run holds"
}

two_stamps_at_once_never_mix_their_pairs() {
  local round mixed=0
  for round in $(seq 50); do
    "$variants" stamp --answer "$answer" --out o --archive o.tgz &
    local first=$!
    "$variants" stamp --answer "$other_answer" --out o --archive o.tgz || fail "round $round: a stamp failed"
    wait $first || fail "round $round: a stamp failed"
    unpacked_checker o.tgz | cmp -s - o || mixed=$((mixed + 1))
  done
  [ $mixed -eq 0 ] || fail "$mixed of 50 rounds left a checker and an archive of two answers"
  # And the round that would mix them for certain: the first stamp held for
  # two seconds between its two renames, the second run in full meanwhile.
  if command -v strace >/dev/null; then
    mkdir held && cd held
    strace -o ../strace.log -qq -e inject=rename:delay_enter=2000000:when=2 \
      "$variants" stamp --answer "$answer" --out o --archive o.tgz &
    local held=$! waited
    for waited in $(seq 2000); do [ -e o.tgz ] && break; sleep 0.01; done
    "$variants" stamp --answer "$other_answer" --out o --archive o.tgz || fail "held: the second stamp failed"
    wait $held || fail "held: the first stamp failed"
    unpacked_checker o.tgz | cmp -s - o || fail "a stamp renamed between the two renames of another"
    cd ..
  fi
  no_temporary_left "two at once"
  ok_if_passed "50 rounds of two stamps at once into the same names: every pair is of one answer"
}

# Two stamps with two folders in opposite roles (one's --out folder the
# other's --archive folder) lock them in one order, so that neither can wait
# on the other for ever: both run at once and finish, and the order of each
# one's locks on the folders (its blocking flocks, read back from strace
# with the paths of their descriptors) is the same.
two_stamps_lock_two_folders_in_one_order() {
  command -v strace >/dev/null || skip_behaviour "reading a stamp's locks needs strace"
  mkdir d1 d2
  local first second code n
  timeout 60 strace -y -o strace-1.log -qq -e trace=flock \
    "$variants" stamp --answer "$answer" --out d1/o --archive d2/o.tgz 2>err-1 &
  first=$!
  timeout 60 strace -y -o strace-2.log -qq -e trace=flock \
    "$variants" stamp --answer "$other_answer" --out d2/o --archive d1/o.tgz 2>err-2 &
  second=$!
  for n in 1 2; do
    code=0
    wait $([ $n = 1 ] && echo $first || echo $second) || code=$?
    [ $code -eq 0 ] || fail "stamp $n: status $code (124: still waiting after 60 s), $(cat err-$n)"
  done
  unpacked_checker d2/o.tgz | cmp -s - d1/o || fail "the first pair differs"
  unpacked_checker d1/o.tgz | cmp -s - d2/o || fail "the second pair differs"
  local orders=()
  for n in 1 2; do
    orders+=("$(sed -n 's|^flock([0-9]*<.*/\(d[12]\)>, LOCK_EX).*|\1|p' strace-$n.log | tr '\n' ' ')")
  done
  [ "${orders[0]}" = "${orders[1]}" ] && [ "$(wc -w <<<"${orders[0]}")" -eq 2 ] ||
    fail "the folders were locked in two orders: '${orders[0]}' and '${orders[1]}'"
  no_temporary_left "two folders in opposite roles"
  ok_if_passed "two stamps with two folders in opposite roles lock them in one order and both finish"
}

# --- what is read --------------------------------------------------------------------
a_fifo_is_read_as_the_answer_file_and_refused_as_the_base_checker() {
  mkfifo answer-fifo base-fifo
  printf '%s\n' "$answer" >answer-fifo &
  local writer=$!
  timeout 20 "$variants" stamp --answer-file answer-fifo --out by-fifo || fail "--answer-file from a FIFO"
  wait $writer || true
  accepts by-fifo "$answer" || fail "the file stamped from a FIFO's answer does not accept it"
  local why
  # No writer ever comes: a wait would be ended by the timeout (status 124).
  why=$(refused 1 "base-fifo: a FIFO, not a file" timeout 20 "$variants" stamp --answer "$answer" \
    --from base-fifo --out s.out) || fail "--from a FIFO: $why"
  [ ! -e s.out ] || fail "--from a FIFO wrote --out"
  ok_if_passed "--answer-file reads a FIFO once its writer comes; --from refuses one without waiting"
}

run_behaviour "$work" "$behaviour"
