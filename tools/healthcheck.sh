#!/bin/bash
# Proves a checker solvable from the file alone: the answer the solver
# recovers and a second one it constructs are both accepted, and, given the
# configured answer, the recovered one is that answer.
# usage: healthcheck.sh [CHECKER [SOLVE [ANSWER_FILE]]]
#   defaults: build/dist/checker, build/tools/solve, no answer to compare
set -euo pipefail
positional=()
for arg in "$@"; do
  case $arg in --*) ;; *) positional+=("$arg") ;; esac  # ctfcli passes --connection-info
done
here=$(cd "$(dirname "$0")/.." && pwd)
checker=${positional[0]:-$here/build/dist/checker}
solve=${positional[1]:-$here/build/tools/solve}
answer_file=${positional[2]:-}

fail() { echo "healthcheck: $checker: $*" >&2; exit 1; }

recovered=$("$solve" "$checker") || fail "the solver cannot solve it"
if [ -n "$answer_file" ]; then
  # Compared as bytes: the answer may hold anything a shell treats specially.
  cmp -s <(printf '%s' "$recovered") "$answer_file" || fail "the recovered answer is not the configured one"
fi
other=$("$solve" --other "$checker") || fail "the solver finds no second answer"
[ "$other" != "$recovered" ] || fail "the second answer is the first"
for token in "$recovered" "$other"; do
  output=$(printf '%s\n' "$token" | "$checker")
  [ "$output" = "$token"$'\nyes \n1' ] || fail "it does not accept $token"
done
echo "healthcheck: $checker is solvable; it accepts the recovered answer and a second one"
