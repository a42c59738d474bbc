#!/bin/bash
# The dispatch every behaviour script shares (behaviours.sh), on a small
# script of its kind: --list prints its behaviours, or a group's, as CMake
# reads them; a listed behaviour runs in a folder of its own, which goes when
# it passed; a name it does not list is refused with status 2, even that of
# a function it has, and makes no folder; each_case runs a table of cases.
# usage: behaviours_test.sh WORK
set -uo pipefail
tests=$(cd "$(dirname "$0")" && pwd)
work=$1
rm -rf "$work" && mkdir -p "$work" || exit 1
script=$work/script.sh
cat >"$script" <<SCRIPT
#!/bin/bash
set -euo pipefail
quick_behaviours=(second)
behaviours=(first "\${quick_behaviours[@]}")
source "$tests/behaviours.sh"
list_behaviours_if_asked "\$@"
behaviour=\$1 work=\$2
first() { pwd >"\$work/first.ran"; }
second() { fail "second fails"; }
helper() { echo "helper ran"; }
run_behaviour "\$work/runs" "\$behaviour"
SCRIPT
chmod +x "$script"

failed=0
check() {
  local what=$1 expected_status=$2 expected_out=$3
  shift 3
  local out code=0
  out=$("$script" "$@" 2>&1) || code=$?
  if [ "$code" -ne "$expected_status" ] || [ "$out" != "$expected_out" ]; then
    echo "FAIL $what: status $code, said '$out'"
    failed=1
  else
    echo "ok   $what"
  fi
}

# what | status | output | arguments
check "--list prints every behaviour, in order" 0 $'first\nsecond' --list
check "--list GROUP prints the group" 0 second --list quick
check "a listed behaviour runs" 0 "" first "$work"
[ "$(cat "$work/first.ran" 2>/dev/null)" = "$work/runs/first" ] || { echo "FAIL first ran elsewhere"; failed=1; }
[ ! -e "$work/runs/first" ] || { echo "FAIL the passed behaviour's folder was kept"; failed=1; }
check "a failing behaviour fails" 1 "FAIL second fails" second "$work"
[ -d "$work/runs/second" ] || { echo "FAIL the failed behaviour's folder went"; failed=1; }
check "a function it does not list is refused" 2 "script.sh: no behaviour 'helper'" helper "$work"
check "a name it lacks is refused" 2 "script.sh: no behaviour 'third'" third "$work"
[ ! -e "$work/runs/helper" ] && [ ! -e "$work/runs/third" ] || { echo "FAIL a refused name made a folder"; failed=1; }

# each_case: a row each line, a failing case named with its why while the
# next still runs, an empty last field kept, a row of fields not as many as
# the first's failed as a slip in the table.
cat >"$work/table.sh" <<SCRIPT
#!/bin/bash
set -euo pipefail
source "$tests/behaviours.sh"
same() { [ "\$2" = "\$3" ] || { echo "'\$2' is not '\$3'"; return 1; }; }
each_case "same" same "equal|a|a" "unequal|a|b" "both empty||" "one field short|a" "after them|c|c"
exit \$status
SCRIPT
chmod +x "$work/table.sh"
script=$work/table.sh
check "each_case says each row's end" 1 "ok   same: equal
FAIL same: unequal: 'a' is not 'b'
ok   same: both empty
FAIL same: one field short: the row has 2 fields, the table's first 3
ok   same: after them"
[ $failed -ne 0 ] || rm -rf "$work"
exit $failed
