#!/bin/bash
# Answers that do not fit the form, seeds that are no 64-bit decimal number,
# and flags the register contract cannot survive, are refused when
# configuring, with a message naming the culprit; no checker gets built.
# usage: configure_refusal.sh SOURCE WORK [CMAKE_ARGS...]
#   BUILD_TREE_GENERATOR: the build tool configured for (Ninja unless set)
set -uo pipefail
source "$(dirname "$0")/../support/build_tree.sh"
nested_builds "$@"
body='th3_unw1nd3r_c0mput3s_th3_v3rd1c'

# name | cmake argument | expected message
cases=(
  "empty|-DANSWER=|ANSWER is 0 bytes long"
  "too short|-DANSWER=abcd{${body}202}|ANSWER is 41 bytes long; an answer is exactly 42 bytes (the tail has 3 digits before '}'; it must have 4)"
  "too long|-DANSWER=abcd{x${body}2026}|ANSWER is 43 bytes long; an answer is exactly 42 bytes (the body is 33 bytes; it must be 32)"
  "upper-case lead|-DANSWER=abCd{${body}2026}|ANSWER position 2 holds 'C' (0x43), expected a lower-case ASCII letter"
  "space in body|-DANSWER=abcd{th3 unw1nd3r_c0mput3s_th3_v3rd1c2026}|ANSWER position 8 holds byte 0x20"
  "tab in body|-DANSWER=abcd{th3"$'\t'"unw1nd3r_c0mput3s_th3_v3rd1c2026}|ANSWER position 8 holds byte 0x09"
  "non-ASCII in body|-DANSWER=abcd{"$'\xc3'"h3_unw1nd3r_c0mput3s_th3_v3rd1c2026}|ANSWER position 5 holds byte 0xc3"
  "letters in tail|-DANSWER=abcd{${body}2o26}|ANSWER position 38 holds 'o' (0x6f), expected an ASCII digit"
  "wrong opening brace|-DANSWER=abcd[${body}2026}|ANSWER position 4 holds '[' (0x5b), expected '{'"
  "wrong closing brace|-DANSWER=abcd{${body}2026]|ANSWER position 41 holds ']' (0x5d), expected '}'"
  "seed not a number|-DRULE_SEED=12ab|RULE_SEED must be an unsigned decimal number"
  "seed of 2^64|-DRULE_SEED=18446744073709551616|RULE_SEED 18446744073709551616 is past the largest 64-bit number, 18446744073709551615"
  "seed of 21 digits|-DRULE_SEED=100000000000000000000|RULE_SEED 100000000000000000000 is past the largest 64-bit number"
  "32-bit code|-DCMAKE_CXX_FLAGS=-m32|CMAKE_CXX_FLAGS holds -m32"
  "x32 ABI at link|-DCMAKE_EXE_LINKER_FLAGS=-mx32|CMAKE_EXE_LINKER_FLAGS holds -mx32"
  "Microsoft ABI|-DCMAKE_CXX_FLAGS=-O2 -mabi=ms|CMAKE_CXX_FLAGS holds -mabi=ms"
  "gold linker|-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold|CMAKE_EXE_LINKER_FLAGS holds -fuse-ld=gold: gold cannot link the checker"
  "gold in compile flags|-DCMAKE_CXX_FLAGS=-O2 -fuse-ld=gold -g|Use GNU ld (the default, -fuse-ld=bfd) or LLVM's lld (-fuse-ld=lld)"
)

check() {
  local n=$1 name argument expected
  IFS='|' read -r name argument expected <<<"${cases[$n]}"
  local tree=$work/$n
  if configure_tree "$src" "$tree" "$argument"; then
    echo "FAIL $name: configured"
    return 1
  fi
  # CMake wraps long messages; compare with the line breaks folded.
  if ! grep -qF -- "$expected" <<<"$(tr -s ' \n' ' ' <"$tree.log")"; then
    echo "FAIL $name: no '$expected' in:"
    cat "$tree.log"
    return 1
  fi
  if [ -e "$tree/build.ninja" ] || [ -e "$tree/Makefile" ] || [ -e "$tree/src/checker" ]; then
    echo "FAIL $name: build files were written"
    return 1
  fi
  echo "ok   $name"
}

pids=()
for n in "${!cases[@]}"; do
  check "$n" >"$work/$n.result" &
  pids+=($!)
done
status=0
for n in "${!cases[@]}"; do
  wait "${pids[$n]}" || status=1
  cat "$work/$n.result"
done

# Configuring again checks the answer with a check compiled from its
# sources as they are then (the compiler cache finds it by content, never
# by place): a copy whose form check words its refusal anew must refuse in
# the new words at once, not with a check left from before.
copy_sources "$src" "$work/src"
if ! configure_tree "$work/src" "$work/again" -DBUILD_TESTING=OFF; then
  echo "FAIL the copy did not configure:"
  cat "$work/again.log"
  status=1
else
  sed -i 's/; an answer is exactly /; this copy wants exactly /' "$work/src/tools/model/answer_form.h"
  if configure_tree "$work/src" "$work/again" -DBUILD_TESTING=OFF -DANSWER=abc; then
    echo "FAIL a 3-byte answer configured"
    status=1
  elif ! grep -qF 'this copy wants exactly 42 bytes' <<<"$(tr -s ' \n' ' ' <"$work/again.log")"; then
    echo "FAIL the answer check was not compiled again from its changed sources:"
    cat "$work/again.log"
    status=1
  else
    echo "ok   the answer check follows its sources"
  fi
fi
[ $status -eq 0 ] && rm -rf "$work"
exit $status
