#!/bin/sh
# A container's entry point for an instance controller that starts one
# container a team with its flag in the environment: stamps that team's
# checker to CHECKER_PATH, takes the flag variables out of the environment,
# then becomes the container's own command.
# usage: entrypoint.sh [--flag-var NAME] CHECKER_PATH [COMMAND...]
#        entrypoint.sh --help | --version
#   the flag is read from NAME, else from GZCTF_FLAG, else from FLAG (the
#   first one set); variants is $VARIANTS, else the one beside this script,
#   else that of an install (PREFIX/bin/variants)
# Refusals are one line on standard error and exit status 1; the flag itself
# is never printed.  Only sh and its built-ins are used, so that an image
# holding nothing else will do, and nothing reads standard input.
set -eu

version='@PROJECT_VERSION@'
use='usage: entrypoint.sh [--flag-var NAME] CHECKER_PATH [COMMAND...]'
help="$use
Stamps this team's checker to CHECKER_PATH with variants stamp, takes the
flag variables out of the environment, then runs COMMAND in its place.
  --flag-var NAME  the flag is read from NAME; by default from GZCTF_FLAG,
                   else from FLAG (the first one set)
  CHECKER_PATH     where the checker is written
  COMMAND...       the container's own command; none: exit once stamped
variants is \$VARIANTS, else the one beside this script, else that of an
install (PREFIX/bin/variants).
  --help           this text
  --version        the version of the project the script comes from"

usage() {
  echo "$use" >&2
  exit 2
}
refuse() {
  echo "entrypoint.sh: $*" >&2
  exit 1
}
# Set and not empty.  NAME is a checked variable name: safe to evaluate.  A
# variable of the script's own that is not exported passes here, and
# variants then says it is not set.
is_set() { eval "[ -n \"\${$1-}\" ]"; }

case ${1-} in
  --help) printf '%s\n' "$help"; exit 0 ;;
  --version) echo "entrypoint.sh $version"; exit 0 ;;
esac
flag_var=
if [ "${1-}" = --flag-var ]; then
  [ $# -ge 2 ] || usage
  flag_var=$2
  shift 2
  # A name the shell can unset.
  case $flag_var in
    '' | [0-9]* | *[!A-Za-z0-9_]*) refuse "--flag-var $flag_var is not a variable name" ;;
  esac
fi
[ $# -ge 1 ] || usage
checker=$1
shift
# An option in its place would be stamped as a file of that name.
case $checker in
  -*) usage ;;
esac

if [ -n "$flag_var" ]; then
  is_set "$flag_var" || refuse "$flag_var is not set: no flag to stamp"
elif is_set GZCTF_FLAG; then
  flag_var=GZCTF_FLAG
elif is_set FLAG; then
  flag_var=FLAG
else
  refuse "neither GZCTF_FLAG nor FLAG is set: no flag to stamp"
fi

case $0 in
  */*) here=${0%/*} ;;
  *) here=. ;;
esac
variants=${VARIANTS:-$here/variants}
# Else where an install puts it: PREFIX/bin, this being PREFIX/share/unwound-verdict/per-team.
if [ -z "${VARIANTS-}" ] && [ ! -x "$variants" ] && [ -x "$here/../../../bin/variants" ]; then
  variants=$here/../../../bin/variants
fi
# A directory passes -x: only a runnable regular file is variants.
[ -f "$variants" ] && [ -x "$variants" ] ||
  refuse "no variants at $variants (set VARIANTS, or put it beside this script)"
# A file already at CHECKER_PATH (a stale checker, an earlier start's) is
# held open on fd 3 while variants runs: stamp replaces the file, so a new
# checker is another inode, and one the same as /dev/fd/3 was not made now.
stale=
if [ -e "$checker" ]; then
  { command exec 3<"$checker"; } 2>/dev/null ||
    refuse "the file at $checker cannot be read, so a new checker cannot be told from it"
  [ "$checker" -ef /dev/fd/3 ] ||
    refuse "no /dev/fd here, so a new checker at $checker cannot be told from the file there"
  stale=yes
fi
# The flag goes to variants by its environment only; its first line on
# failure is passed on as it stands.  Its standard input is /dev/null, open
# even when this script's is closed.  126 and 127 come from the shell, not
# from variants: it could not be run, and the shell's message is not passed on.
status=0
said=$("$variants" stamp --answer-env "$flag_var" --out "$checker" 2>&1 >/dev/null </dev/null 3<&-) || status=$?
if [ $status -eq 126 ] || [ $status -eq 127 ]; then
  refuse "$variants cannot be run (status $status)"
elif [ $status -ne 0 ]; then
  if [ -n "$said" ]; then
    newline='
'
    printf '%s\n' "${said%%"$newline"*}" >&2
  else
    echo "entrypoint.sh: variants stamp failed" >&2
  fi
  exit 1
fi
# What the command serves must be there and made by this run: a stamp that
# exits 0 and writes nothing, or not a runnable file, must not start it.
[ -f "$checker" ] && [ -s "$checker" ] && [ -x "$checker" ] ||
  refuse "variants stamp left no runnable checker at $checker"
if [ -n "$stale" ]; then
  ! [ "$checker" -ef /dev/fd/3 ] ||
    refuse "variants stamp left the file that was at $checker, not a new checker"
  exec 3<&-
fi

unset GZCTF_FLAG FLAG "$flag_var"
[ $# -eq 0 ] || exec "$@"
