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
  a_refused_stamp_changes_nothing a_stopped_stamp_leaves_the_folder_as_it_was
  two_stamps_at_once_never_mix_their_pairs a_fifo_is_read_as_the_answer_file_and_refused_as_the_base_checker
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 variants=$2 work=$3
python=${SYSTEM_PYTHON3:-python3}
source "$(dirname "$0")/../variants/variants_fixtures.sh"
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
  # name | --out | --archive
  local cases=(
    "the same name|kept|kept"
    "two spellings|kept|./sub/../kept"
    "through a link|kept|link-to-kept"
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
  ok_if_passed "--out and --archive naming one regular file (spelt twice, through a link) is a wrong command line"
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
  local entry name out archive expected why
  for entry in "${cases[@]}"; do
    IFS='|' read -r name out archive expected <<<"$entry"
    printf 'old archive\n' >s.tgz && chmod 640 s.tgz
    printf 'old checker\n' >s.out && chmod 700 s.out
    # The read-only folder is a bind mount in a mount namespace of this run
    # alone: mode bits do not stop root.
    if ! why=$(refused 1 "$expected" unshare -m bash -c \
      'mount --bind -o ro ro ro && exec "$@"' run "$variants" stamp --answer "$answer" --out "$out" --archive "$archive"); then
      fail "$name: $why"
    elif ! kept s.tgz 'old archive' 640 || ! kept s.out 'old checker' 700 || ! kept ro/s.out kept 600; then
      fail "$name: a file that stood there was changed"
    fi
  done
  no_temporary_left "refused"
  ok_if_passed "a refused stamp leaves --out and --archive as they were"
}

a_stopped_stamp_leaves_the_folder_as_it_was() {
  command -v strace >/dev/null || skip_behaviour "stopping a stamp at a chosen system call needs strace"
  reference
  # The signal is sent to the stamp as it enters the system call: at the
  # second temporary file's fchmod, at the lock before the renames, or at
  # the first rename (then every rename is finished).
  # signal | system call and which of them | what is left
  local cases=(
    "INT|fchmod:when=2|nothing"
    "TERM|fchmod:when=2|nothing"
    "HUP|flock:when=1|nothing"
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
