#!/bin/bash
# Proves a checker solvable from the file alone: the answer the solver
# recovers and a second one it constructs are both accepted, and, given the
# configured answer, the recovered one is that answer.  Answers are never
# printed: the output may end up in a log.
set -euo pipefail
version='@PROJECT_VERSION@'
usage="usage: healthcheck.sh [CHECKER [SOLVE [ANSWER_FILE]]]
Proves CHECKER solvable: the answer SOLVE recovers from it and a second one
it builds are both accepted, and the recovered one is the answer in
ANSWER_FILE when one is given.  Exits 0 when all holds, 1 with one line
saying what failed.
  CHECKER      default: checker beside this script
  SOLVE        default: \$SOLVE, else tools/solve beside this script
  ANSWER_FILE  default: none, no comparison
A name without a slash is a file in the current folder, not a command.
Options of the form --NAME VALUE (ctfcli's --connection-info) are ignored.
  --help       this text
  --version    the version of the project the script comes from"
# Read before ctfcli's options are dropped below.
for arg in "$@"; do
  case $arg in
    --help) echo "$usage"; exit 0 ;;
    --version) echo "healthcheck.sh (unwound_verdict) $version"; exit 0 ;;
  esac
done
# ctfcli passes options such as --connection-info INFO; they name no file.
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --*=*) shift ;;
    --*) shift; [ $# -gt 0 ] && shift ;;
    *) positional+=("$1"); shift ;;
  esac
done
# A bare name would be looked up on PATH when run: it means the file here.
as_path() {
  case $1 in
    */*) printf '%s' "$1" ;;
    *) printf './%s' "$1" ;;
  esac
}
here=$(cd "$(dirname "$0")" && pwd)
checker=$(as_path "${positional[0]:-$here/checker}")
solve=$(as_path "${positional[1]:-${SOLVE:-$here/tools/solve}}")
answer_file=${positional[2]:-}

fail() { echo "healthcheck: $checker: $*" >&2; exit 1; }

[ -x "$solve" ] || fail "no solver at $solve (set SOLVE, or pass it as the second argument)"
recovered=$("$solve" "$checker") || fail "the solver cannot solve it"
if [ -n "$answer_file" ]; then
  # Compared as bytes: the answer may hold anything a shell treats specially.
  cmp -s <(printf '%s' "$recovered") "$answer_file" || fail "the recovered answer is not the configured one"
fi
other=$("$solve" --other "$checker") || fail "the solver finds no second answer"
[ "$other" != "$recovered" ] || fail "the second answer is the first"
for which in recovered second; do
  if [ $which = recovered ]; then token=$recovered; else token=$other; fi
  status=0
  output=$(printf '%s\n' "$token" | "$checker" 2>&1) || status=$?
  if [ $status -ge 128 ]; then
    fail "the checker was killed by signal $((status - 128)) on the $which answer: its unwinder" \
         "could not carry the verdict (was it linked without --eh-frame-hdr, or with another unwinder?)"
  fi
  [ $status -eq 0 ] || fail "the checker exited with status $status on the $which answer"
  [ "$output" = "$token"$'\nyes \n1' ] || fail "it does not accept the $which answer"
done
echo "healthcheck: $checker is solvable; it accepts the recovered answer and a second one"
