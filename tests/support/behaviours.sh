# Sourced by the end-to-end scripts whose behaviours are CTest tests of their
# own.  Each behaviour works in a folder of its own under the script's WORK,
# so that tests run in parallel share nothing but what a setup made in
# WORK/shared, which they only read.

status=0
fail() { echo "FAIL $*"; status=1; }

# enter_behaviour WORK NAME: a fresh folder WORK/NAME, made the current one.
enter_behaviour() {
  behaviour_dir=$1/$2
  rm -rf "$behaviour_dir" && mkdir -p "$behaviour_dir" && cd "$behaviour_dir"
}

# finish_behaviour: exits with the behaviour's status; its folder goes when
# it passed and is kept for a look when it failed.
finish_behaviour() {
  remove_open_folder
  if [ $status -eq 0 ] && [ -n "${behaviour_dir-}" ]; then
    cd / && rm -rf "$behaviour_dir"
  fi
  exit $status
}

# skip_behaviour WHY: the behaviour cannot be shown here; exit 77, which
# CTest reports as skipped.
skip_behaviour() {
  echo "skipped: $*"
  remove_open_folder
  if [ -n "${behaviour_dir-}" ]; then
    cd / && rm -rf "$behaviour_dir"
  fi
  exit 77
}

# open_folder: a fresh folder in /tmp that every user may reach, its path
# in $open_dir, for a step run as another user: the clone, and so WORK, may
# lie below a folder closed to others.  It goes when the behaviour ends,
# passed or not; it holds only what the behaviour copied into it.
open_folder() {
  open_dir=$(mktemp -d /tmp/behaviour.XXXXXX) && chmod 755 "$open_dir"
}
remove_open_folder() {
  if [ -n "${open_dir-}" ]; then
    rm -rf "$open_dir"
    open_dir=
  fi
}

# small_folder SIZE WHY: a tmpfs of SIZE mounted on ./small, for a full disk;
# mounting needs root, and without it the behaviour is skipped, saying WHY.
small_folder() {
  if [ "$(id -u)" -ne 0 ] || ! mkdir small || ! mount -t tmpfs -o size="$1" tmpfs small 2>/dev/null; then
    skip_behaviour "$2"
  fi
}

# ok_if_passed MESSAGE: says "ok   MESSAGE" when nothing has failed.
ok_if_passed() {
  [ $status -ne 0 ] || echo "ok   $*"
}

# each_case WHAT CHECK ROW...: a table of cases, one ROW each, its fields
# split at '|', the first the case's name.  CHECK runs on a row's fields, in
# a subshell, so that a case's failure ends that case alone: it says why the
# case failed on stdout and returns non-zero, or returns 0.  Each row gives
# "ok   WHAT: NAME" or fails with its why.  A row whose fields are not as
# many as the first row's is a slip in the table, and fails as such.
each_case() {
  local what=$1 check=$2 row fields why count=
  shift 2
  for row in "$@"; do
    # The '|' added keeps an empty last field a field.
    IFS='|' read -r -a fields <<<"$row|"
    count=${count:-${#fields[@]}}
    if [ ${#fields[@]} -ne "$count" ]; then
      fail "$what: ${fields[0]}: the row has ${#fields[@]} fields, the table's first $count"
    elif ! why=$("$check" "${fields[@]}"); then
      fail "$what: ${fields[0]}: ${why:-failed}"
    else
      echo "ok   $what: ${fields[0]}"
    fi
  done
}

# remove_work_if_all_passed WORK: the cleanup step.  Every behaviour that
# passed has removed its folder; WORK goes when only WORK/shared is left.
remove_work_if_all_passed() {
  local left
  left=$(cd "$1" 2>/dev/null && ls -A | grep -vx shared || true)
  if [ -z "$left" ]; then
    rm -rf "$1"
  else
    echo "kept $1 for the failed behaviours: $(tr '\n' ' ' <<<"$left")"
  fi
}

# unknown_behaviour NAME: the script was asked for a behaviour it lacks.
unknown_behaviour() {
  echo "$(basename "$0"): no behaviour '$1'" >&2
  exit 2
}

# Each script names its behaviours once, in the array behaviours (a script
# with groups of them, in GROUP_behaviours), before it reads its arguments.
# `SCRIPT --list [GROUP]` prints them one a line: tests/CMakeLists.txt makes
# a test of each.  Its setup and cleanup steps are no behaviours.

# list_behaviours_if_asked ARGS...: with --list [GROUP], prints the
# behaviours (of GROUP) and exits.
list_behaviours_if_asked() {
  [ "${1-}" = --list ] || return 0
  local -n listed=${2:+${2}_}behaviours
  printf '%s\n' "${listed[@]}"
  exit 0
}

# is_listed NAME [GROUP]: whether NAME is a listed behaviour (of GROUP).
is_listed() {
  local -n listed=${2:+${2}_}behaviours
  local name
  for name in "${listed[@]}"; do
    [ "$name" != "$1" ] || return 0
  done
  return 1
}

# listed_behaviour NAME: NAME is a listed behaviour, or the script says it
# has none of that name and exits with 2.
listed_behaviour() {
  is_listed "$1" || unknown_behaviour "$1"
}

# run_behaviour WORK NAME: the listed behaviour NAME, in a fresh folder
# WORK/NAME; exits with its status.
run_behaviour() {
  listed_behaviour "$2"
  enter_behaviour "$1" "$2"
  "$2"
  finish_behaviour
}
