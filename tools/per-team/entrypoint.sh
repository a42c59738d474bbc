#!/bin/sh
# A container's entry point for an instance controller that starts one
# container a team with its flag in the environment: stamps that team's
# checker to CHECKER_PATH, takes the flag variables out of the environment,
# then becomes the container's own command.
# usage: entrypoint.sh [--flag-var NAME] CHECKER_PATH [COMMAND...]
#   the flag is read from NAME, else from GZCTF_FLAG, else from FLAG (the
#   first one set); variants is $VARIANTS, else the one beside this script,
#   else that of an install (PREFIX/bin/variants)
# Refusals are one line on standard error and exit status 1; the flag itself
# is never printed.
set -eu

usage() {
  echo "usage: entrypoint.sh [--flag-var NAME] CHECKER_PATH [COMMAND...]" >&2
  exit 2
}
refuse() {
  echo "entrypoint.sh: $*" >&2
  exit 1
}
# Set and not empty in the environment variants will see (not merely in this shell).
is_set() { [ -n "$(printenv "$1")" ]; }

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

if [ -n "$flag_var" ]; then
  is_set "$flag_var" || refuse "$flag_var is not set: no flag to stamp"
elif is_set GZCTF_FLAG; then
  flag_var=GZCTF_FLAG
elif is_set FLAG; then
  flag_var=FLAG
else
  refuse "neither GZCTF_FLAG nor FLAG is set: no flag to stamp"
fi

here=$(dirname "$0")
variants=${VARIANTS:-$here/variants}
# Else where an install puts it: PREFIX/bin, this being PREFIX/share/unwound-verdict/per-team.
if [ -z "${VARIANTS-}" ] && [ ! -x "$variants" ] && [ -x "$here/../../../bin/variants" ]; then
  variants=$here/../../../bin/variants
fi
[ -x "$variants" ] || refuse "no variants at $variants (set VARIANTS, or put it beside this script)"
# The flag goes to variants by its environment only; its one line on failure
# is passed on as it stands.
if ! said=$("$variants" stamp --answer-env "$flag_var" --out "$checker" 2>&1 >/dev/null); then
  if [ -n "$said" ]; then
    printf '%s\n' "$said" | head -n 1 >&2
  else
    echo "entrypoint.sh: variants stamp failed" >&2
  fi
  exit 1
fi

unset GZCTF_FLAG FLAG "$flag_var"
[ $# -eq 0 ] || exec "$@"
