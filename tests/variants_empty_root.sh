#!/bin/bash
# variants copied alone into an empty root (no /usr, /proc, /dev or compiler;
# one folder /out) stamps a checker there from the template it carries.
# Outside, the checker accepts the answer, the solver recovers it, and it is
# the file variants stamps here.  OpenSSL is handed a configuration that
# allows only FIPS algorithms, which would make every digest fail: variants
# must read none.
# usage: variants_empty_root.sh VARIANTS LINKAGE SOLVE WORK
#   LINKAGE: "static", or why this build links variants dynamically
# Exit 77 (skipped) when variants is dynamic by design or we are not root.
set -euo pipefail
variants=$1 linkage=$2 solve=$3 work=$4
if [ "$linkage" != static ]; then
  echo "skipped: variants is linked dynamically here ($linkage), so it cannot run in an empty root"
  exit 77
fi
if [ "$(id -u)" != 0 ]; then
  echo "skipped: chroot needs root"
  exit 77
fi
status=0
fail() { echo "FAIL $*"; status=1; }

# The build links it statically: no interpreter and no needed library.
grep -q 'INTERP' <<<"$(readelf -lW "$variants")" && fail "variants has an interpreter"
grep -q '(NEEDED)' <<<"$(readelf -dW "$variants")" && fail "variants needs shared libraries"

answer='abcd{p1ck_y0ur_0wn;b0dy:32_byt3s_l0ng1234}'
root=$work/root
rm -rf "$work"
mkdir -p "$root/out"
cp "$variants" "$root/variants"
printf '%s\n' 'openssl_conf = openssl_init' '[openssl_init]' 'alg_section = evp_properties' \
  '[evp_properties]' 'default_properties = fips=yes' >"$root/openssl.cnf"

if ! env -i OPENSSL_CONF=/openssl.cnf "$(command -v chroot)" "$root" \
  /variants stamp --answer "$answer" --out /out/checker --archive /out/checker.tar.gz >"$work/stamp.log" 2>&1; then
  cat "$work/stamp.log"
  echo "FAIL variants stamp in the empty root"
  exit 1
fi
[ "$(cd "$root" && find . | sort | tr '\n' ' ')" = ". ./openssl.cnf ./out ./out/checker ./out/checker.tar.gz ./variants " ] ||
  fail "the root holds more than the checker and its archive: $(cd "$root" && find . | sort | tr '\n' ' ')"

checker=$root/out/checker
[ -x "$checker" ] || fail "the stamped checker is not executable"
printf '%s\nyes \n1' "$answer" >"$work/expected"
printf '%s\n' "$answer" | "$checker" >"$work/output" || fail "the stamped checker exits $?"
cmp -s "$work/expected" "$work/output" || fail "the stamped checker does not accept the answer: $(cat -A "$work/output")"
[ "$("$solve" "$checker")" = "$answer" ] || fail "solve does not recover the answer from the stamped checker"

# The same bytes as stamped here, with this host's OpenSSL configuration:
# the seed derived from the answer did not change with the root's.
"$variants" stamp --answer "$answer" --out "$work/checker-here"
cmp -s "$checker" "$work/checker-here" || fail "the checker stamped in the empty root differs from one stamped here"

# The archive holds the same file, once, with its run bit.
listing=$(tar -tvzf "$root/out/checker.tar.gz")
[ "$(wc -l <<<"$listing")" = 1 ] && [[ $listing == -rwxr-xr-x*' checker' ]] || fail "archive entries: $listing"
mkdir "$work/unpacked" && tar -xzf "$root/out/checker.tar.gz" -C "$work/unpacked"
cmp -s "$checker" "$work/unpacked/checker" || fail "the archive's checker differs from the stamped one"

[ $status -eq 0 ] && rm -rf "$work"
exit $status
