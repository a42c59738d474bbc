#!/bin/bash
# Proves what the platform serves and accepts.  Run in the challenge folder
# (no CHECKER): every file challenge.yml hands out is read as a player gets
# it (checker.tar.gz unpacked, checker as it is), each checker accepts the
# flag in challenge.yml and solves to it, with a second answer it accepts
# too, and each SHA-256 in the description and in a handed-out SHA256SUMS is
# its file's.  Given CHECKER (the build's own call, with ANSWER_FILE): that
# file solvable, and the recovered answer the one in ANSWER_FILE.  Answers
# are never printed: the output may end up in a log.
set -euo pipefail
version='@PROJECT_VERSION@'
usage="usage: healthcheck.sh [CHECKER [SOLVE [ANSWER_FILE]]]
With no CHECKER, proves the challenge folder this script is in: each file
challenge.yml hands out is unpacked as a player would, its checker accepts
the flag in challenge.yml, SOLVE recovers that flag from it and builds a
second answer it accepts too, and every SHA-256 in the description and in
a handed-out SHA256SUMS is its file's.  With CHECKER, proves that file: the
answer SOLVE recovers and a second one it builds are both accepted, and the
recovered one is the answer in ANSWER_FILE when one is given.  Exits 0 when
all holds, 1 with one line naming what failed.
  CHECKER      default: the folder's challenge.yml and the files it lists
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
solve=$(as_path "${positional[1]:-${SOLVE:-$here/tools/solve}}")
answer_file=${positional[2]:-}
unset flag  # set only from challenge.yml, never from the environment

# fail WHERE WHY: the one line, naming the file at fault.
fail() { echo "healthcheck: $1: $2" >&2; exit 1; }

# accepts CHECKER TOKEN: the checker echoes TOKEN and says yes to it; a
# checker killed by a signal fails the whole check, naming its unwinder.
accepts() {
  local status=0 output
  output=$(printf '%s\n' "$2" | "$1" 2>&1) || status=$?
  if [ $status -ge 128 ]; then
    fail "$where" "the checker was killed by signal $((status - 128)) on $3: its unwinder could not carry the verdict (was it linked without --eh-frame-hdr, or with another unwinder?)"
  fi
  [ $status -eq 0 ] && [ "$output" = "$2"$'\nyes \n1' ]
}

# prove CHECKER [FLAG]: the answer recovered from CHECKER and a second one
# are accepted; the recovered one is FLAG (the file's bytes, with ANSWER_FILE).
prove() {
  local checker=$1 recovered other
  recovered=$("$solve" "$checker") || fail "$where" "the solver cannot solve it"
  if [ -n "${flag+set}" ]; then
    accepts "$checker" "$flag" "the flag in challenge.yml" || fail "$where" "its checker does not accept the flag in challenge.yml"
    [ "$recovered" = "$flag" ] || fail "$where" "the flag in challenge.yml is not the answer recovered from its checker"
  elif [ -n "$answer_file" ]; then
    # Compared as bytes: the answer may hold anything a shell treats specially.
    cmp -s <(printf '%s' "$recovered") "$answer_file" || fail "$where" "the recovered answer is not the configured one"
  fi
  other=$("$solve" --other "$checker") || fail "$where" "the solver finds no second answer"
  [ "$other" != "$recovered" ] || fail "$where" "the second answer is the first"
  accepts "$checker" "$recovered" "the recovered answer" || fail "$where" "it does not accept the recovered answer"
  accepts "$checker" "$other" "the second answer" || fail "$where" "it does not accept the second answer"
}

if [ ${#positional[@]} -gt 0 ]; then
  checker=$(as_path "${positional[0]}")
  where=$checker
  [ -x "$solve" ] || fail "$where" "no solver at $solve (set SOLVE, or pass it as the second argument)"
  prove "$checker"
  echo "healthcheck: $checker is solvable; it accepts the recovered answer and a second one"
  exit 0
fi

# --- the challenge folder -------------------------------------------------------
yml=$here/challenge.yml
where=$yml
[ -f "$yml" ] || fail "$here" "no challenge.yml beside the script (or name a CHECKER)"
[ -x "$solve" ] || fail "$here" "no solver at $solve (set SOLVE)"
# block KEY: what follows the top-level KEY's colon on its line, and the
# lines under it up to the next top-level line.
block() {
  awk -v key="$1" '
    /^[A-Za-z_][A-Za-z0-9_]*[ \t]*:/ {
      inside = ($0 ~ "^" key "[ \t]*:")
      if (inside) { sub("^[^:]*:", ""); print }
      next
    }
    /^[^ \t#-]/ { inside = 0 }
    inside' "$yml"
}
# The flag and the files in the forms the build writes them; any other form
# is not read on a guess.
flags=$(block flags | grep . || true)
[ "$(grep -c . <<<"$flags")" -eq 1 ] && [[ $flags =~ ^[[:space:]]*-[[:space:]]\'(.*)\'[[:space:]]*$ ]] ||
  fail "$where" "flags: is not one single-quoted flag, as the build writes it"
flag=${BASH_REMATCH[1]//\'\'/\'}
files=()
while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*-[[:space:]]\"?(checker|checker\.tar\.gz|SHA256SUMS)\"?[[:space:]]*$ ]] ||
    fail "$where" "files: '$line' is not checker, checker.tar.gz or SHA256SUMS"
  files+=("${BASH_REMATCH[1]}")
done < <(block files | grep .)
[ ${#files[@]} -gt 0 ] || fail "$where" "files: hands out nothing"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
declare -A sums=()
proven=()
for name in "${files[@]}"; do
  where=$here/$name
  [ -f "$where" ] || fail "$where" "challenge.yml hands it out, but it is not in the folder"
  sums[$name]=$(sha256sum <"$where" | cut -d ' ' -f 1)
  case $name in
    checker.tar.gz)
      mkdir "$scratch/archive"
      tar -xzf "$where" -C "$scratch/archive" --no-same-owner --no-same-permissions 2>/dev/null ||
        fail "$where" "it does not unpack with tar xzf"
      [ "$(ls -A "$scratch/archive")" = checker ] && [ ! -L "$scratch/archive/checker" ] &&
        [ -f "$scratch/archive/checker" ] && [ -x "$scratch/archive/checker" ] ||
        fail "$where" "it does not unpack to one runnable file named checker"
      prove "$scratch/archive/checker" ;;
    checker)
      # Handed out bare, it loses its run bit: given back as a player would.
      cp "$where" "$scratch/checker" && chmod 0755 "$scratch/checker"
      prove "$scratch/checker" ;;
  esac
  [ "$name" = SHA256SUMS ] || proven+=("$name")
done
[ ${#proven[@]} -gt 0 ] || fail "$yml" "files: hands out no checker"

# A handed-out SHA256SUMS: a line for each other file handed out, and only those.
if [ -n "${sums[SHA256SUMS]+set}" ]; then
  where=$here/SHA256SUMS
  listed=()
  while IFS= read -r line; do
    [[ $line =~ ^([0-9a-f]{64})\ [\ *](.+)$ ]] || fail "$where" "'$line' is not a sum and a file name"
    name=${BASH_REMATCH[2]}
    [ -n "${sums[$name]+set}" ] && [ "$name" != SHA256SUMS ] || fail "$where" "it names $name, which is not handed out"
    [ "${BASH_REMATCH[1]}" = "${sums[$name]}" ] || fail "$where" "its SHA-256 of $name is not the file's"
    listed+=("$name")
  done <"$where"
  for name in "${proven[@]}"; do
    [[ " ${listed[*]} " == *" $name "* ]] || fail "$where" "it has no line for $name, which is handed out"
  done
fi

# The description: each SHA-256 it gives is that of a file handed out, the
# one it names where it says "SHA-256 of NAME".
where="$yml (description)"
description=$(block description)
while IFS= read -r line; do
  if [[ $line =~ SHA-256\ of\ ([^:[:space:]]+):?[[:space:]]*\`?([0-9a-fA-F]{64}) ]]; then
    name=${BASH_REMATCH[1]} digest=${BASH_REMATCH[2],,}
    [ -n "${sums[$name]+set}" ] || fail "$where" "it gives the SHA-256 of $name, which is not handed out"
    [ "$digest" = "${sums[$name]}" ] || fail "$where" "its SHA-256 of $name is not the file's"
  fi
done <<<"$description"
while IFS= read -r digest; do
  digest=${digest,,}
  found=
  for name in "${!sums[@]}"; do [ "${sums[$name]}" != "$digest" ] || found=$name; done
  [ -n "$found" ] || fail "$where" "it gives a SHA-256 ($digest) of no file handed out"
done < <(grep -oE '(^|[^0-9a-fA-F])[0-9a-fA-F]{64}([^0-9a-fA-F]|$)' <<<"$description" | grep -oE '[0-9a-fA-F]{64}' || true)

echo "healthcheck: $here: proven as handed out (${proven[*]}): each checker accepts the flag in challenge.yml and solves to it, with a second answer; every SHA-256 given is its file's"
