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

# without_landing_pads IN OUT: a copy in which the thrown verdict finds no
# handler: its .gcc_except_table, where main's catch lies, is all zeros (an
# empty call-site table), so the run time calls terminate at the throw.  The
# call frames are left whole, so the solver still reads it; only running it
# shows the fault.  Every unwinder hands the frame to the same personality
# routine, so this holds for all of them; a damaged .eh_frame_hdr does not
# (with a zero fde_count LLVM's libunwind scans .eh_frame itself, without
# PT_GNU_EH_FRAME the nongnu one reads the file's sections).
without_landing_pads() {
  "$python" - "$1" "$2" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
shoff, = struct.unpack_from("<Q", data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
def section(i):
    name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
    return name, offset, size
names = section(shstrndx)[1]
found = [(offset, size) for name, offset, size in map(section, range(shnum))
         if data[names + name:data.index(b"\0", names + name)] == b".gcc_except_table"]
if len(found) != 1 or found[0][1] == 0:
    sys.exit(f"{sys.argv[1]}: {len(found)} sections .gcc_except_table")
offset, size = found[0]
data[offset:offset + size] = bytes(size)
open(sys.argv[2], "wb").write(data)
PY
  chmod 755 "$2"
}

# accepts CHECKER ANSWER: the checker says yes to it.
accepts() {
  local checker=$1
  [[ $checker == */* ]] || checker=./$checker
  # Read whole, then searched: grep -q would stop reading early, and the
  # checker's SIGPIPE would then fail the pipeline under pipefail.
  local said
  said=$(printf '%s\n' "$2" | "$checker" 2>/dev/null) || true
  grep -q '^yes $' <<<"$said"
}
