# Sourced by the variants scripts: how a refusal is checked, and the damaged
# copies of a checker they feed to variants.  Needs $variants and $python.

status=0
fail() { echo "FAIL $*"; status=1; }

usage_lead='usage: variants stamp'

# refused STATUS EXPECTED COMMAND...: COMMAND exits with STATUS and prints
# nothing on stdout.  Status 1 (refused): exactly one line on stderr, which
# holds EXPECTED.  Status 2 (usage): stderr holds EXPECTED and the usage.
# Says what went wrong and returns 1 otherwise; stdout and stderr are left in
# refused.out and refused.err.
refused() {
  local expected_status=$1 expected=$2 code=0
  shift 2
  "$@" >refused.out 2>refused.err || code=$?
  if [ $code -ne "$expected_status" ] || [ -s refused.out ] || ! grep -qF -- "$expected" refused.err; then
    echo "status $code (expected $expected_status), stdout '$(cat refused.out)', stderr '$(cat refused.err)'"
    return 1
  fi
  if [ "$expected_status" -eq 1 ] && [ "$(wc -l <refused.err)" -ne 1 ]; then
    echo "more than one line: $(cat refused.err)"
    return 1
  fi
  if [ "$expected_status" -eq 2 ] && ! grep -qF -- "$usage_lead" refused.err; then
    echo "no usage on stderr: $(cat refused.err)"
    return 1
  fi
}

# without_section_headers IN OUT: a copy whose ELF header names no section
# headers (e_shoff, e_shnum and e_shstrndx zero), as some strippers leave one.
without_section_headers() {
  "$python" - "$1" "$2" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
struct.pack_into("<Q", data, 0x28, 0)      # e_shoff
struct.pack_into("<HH", data, 0x3c, 0, 0)  # e_shnum, e_shstrndx
open(sys.argv[2], "wb").write(data)
PY
  chmod 755 "$2"
}

# unwinder_blind IN OUT: a copy whose unwinder finds no frame: its
# PT_GNU_EH_FRAME program header, through which the run time finds
# .eh_frame_hdr and its binary-search table, becomes PT_NULL.  The section
# headers are left whole, so the solver still reads it; only running it
# shows the fault.  (A table emptied by a zero fde_count is not enough:
# LLVM's libunwind then scans .eh_frame itself.)
unwinder_blind() {
  "$python" - "$1" "$2" <<'PY'
import struct, sys
PT_GNU_EH_FRAME = 0x6474E550
data = bytearray(open(sys.argv[1], "rb").read())
phoff, = struct.unpack_from("<Q", data, 0x20)
phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
hidden = 0
for i in range(phnum):
    at = phoff + i * phentsize
    if struct.unpack_from("<I", data, at)[0] == PT_GNU_EH_FRAME:
        struct.pack_into("<I", data, at, 0)
        hidden += 1
if hidden != 1:
    sys.exit(f"{sys.argv[1]} has {hidden} PT_GNU_EH_FRAME headers, not one")
open(sys.argv[2], "wb").write(data)
PY
  chmod 755 "$2"
}

# accepts CHECKER ANSWER: the checker says yes to it.
accepts() {
  local checker=$1
  [[ $checker == */* ]] || checker=./$checker
  printf '%s\n' "$2" | "$checker" 2>/dev/null | grep -q '^yes $'
}
