#!/bin/bash
# variants copied alone into an empty root (no /usr, /proc, /dev or compiler;
# one folder /out) stamps a checker there from the base checker it carries.
# Outside, the checker accepts the answer, the solver recovers it, and it is
# the file variants stamps here.  OpenSSL is handed a configuration that
# allows only FIPS algorithms, which would make every digest fail: variants
# must read none.  One behaviour per run.
# usage: variants_empty_root.sh BEHAVIOUR VARIANTS LINKAGE SOLVE WORK
#   BEHAVIOUR: setup (the stamp in the empty root, WORK/shared/root),
#   cleanup, or one of the behaviours below
#   LINKAGE: "static", or why this build links variants dynamically
# Exit 77 (skipped) when variants is dynamic by design or we are not root.
set -euo pipefail
behaviours=(
  variants_is_static the_root_holds_only_the_checker_and_its_archive the_checker_accepts_and_solves
  the_same_bytes_as_stamped_here the_archive_holds_the_checker
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 variants=$2 linkage=$3 solve=$4 work=$5
answer='abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}'
root=$work/shared/root
checker=$root/out/checker

# Why the behaviours cannot run here, or nothing.
why_skipped() {
  if [ "$linkage" != static ]; then
    echo "variants is linked dynamically here ($linkage), so it cannot run in an empty root"
  elif [ "$(id -u)" != 0 ]; then
    echo "chroot needs root"
  fi
}

setup() {
  rm -rf "$work"
  [ -z "$(why_skipped)" ] || return 0
  mkdir -p "$root/out"
  cp "$variants" "$root/variants"
  printf '%s\n' 'openssl_conf = openssl_init' '[openssl_init]' 'alg_section = evp_properties' \
    '[evp_properties]' 'default_properties = fips=yes' >"$root/openssl.cnf"
  if ! env -i OPENSSL_CONF=/openssl.cnf "$(command -v chroot)" "$root" \
    /variants stamp --answer "$answer" --out /out/checker --archive /out/checker.tar.gz >"$work/shared/stamp.log" 2>&1; then
    cat "$work/shared/stamp.log"
    echo "FAIL variants stamp in the empty root"
    exit 1
  fi
}

# The build links it statically: no interpreter and no needed library.
variants_is_static() {
  grep -q 'INTERP' <<<"$(readelf -lW "$variants")" && fail "variants has an interpreter"
  grep -q '(NEEDED)' <<<"$(readelf -dW "$variants")" && fail "variants needs shared libraries"
  ok_if_passed "variants is static: no interpreter, no needed library"
}

the_root_holds_only_the_checker_and_its_archive() {
  local found
  found=$(cd "$root" && find . | sort | tr '\n' ' ')
  [ "$found" = ". ./openssl.cnf ./out ./out/checker ./out/checker.tar.gz ./variants " ] ||
    fail "the root holds more than the checker and its archive: $found"
  ok_if_passed "the root holds the checker and its archive beside what it was given"
}

the_checker_accepts_and_solves() {
  [ -x "$checker" ] || fail "the stamped checker is not executable"
  printf '%s\nyes \n1' "$answer" >expected
  printf '%s\n' "$answer" | "$checker" >output || fail "the stamped checker exits $?"
  cmp -s expected output || fail "the stamped checker does not accept the answer: $(cat -A output)"
  [ "$("$solve" "$checker")" = "$answer" ] || fail "solve does not recover the answer from the stamped checker"
  ok_if_passed "the checker stamped in the empty root accepts the answer; solve recovers it"
}

# The same bytes as stamped here, with this host's OpenSSL configuration:
# the seed derived from the answer did not change with the root's.
the_same_bytes_as_stamped_here() {
  "$variants" stamp --answer "$answer" --out checker-here
  cmp -s "$checker" checker-here || fail "the checker stamped in the empty root differs from one stamped here"
  ok_if_passed "the checker stamped in the empty root is the one stamped here"
}

# The archive holds the same file, once, with its run bit.
the_archive_holds_the_checker() {
  local listing
  listing=$(tar -tvzf "$root/out/checker.tar.gz")
  [ "$(wc -l <<<"$listing")" = 1 ] && [[ $listing == -rwxr-xr-x*' checker' ]] || fail "archive entries: $listing"
  mkdir unpacked && tar -xzf "$root/out/checker.tar.gz" -C unpacked
  cmp -s "$checker" unpacked/checker || fail "the archive's checker differs from the stamped one"
  ok_if_passed "the archive holds the stamped checker alone, with its run bit"
}

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  *)
    listed_behaviour "$behaviour"
    why=$(why_skipped)
    [ -z "$why" ] || skip_behaviour "$why"
    enter_behaviour "$work" "$behaviour"
    "$behaviour"
    finish_behaviour ;;
esac
