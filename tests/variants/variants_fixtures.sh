# Sourced by the variants scripts: how a refusal is checked, and the damaged
# copies of a checker they feed to variants.  Needs $python; sets $tests,
# the tests' folder, whose rooms hold the scripts.
tests=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$tests/support/behaviours.sh"

# The overview of every verb begins with stamp's usage.
usage_lead='usage: variants stamp'

# usage_for VERB: the usage a wrong command line of variants VERB prints: the
# verb's own, and with no verb (or an unknown one) the overview, whose other
# verbs' lines begin "       variants".
usage_for() {
  case ${1-} in
    stamp | build | team | trace | submission | manifest | new-key) echo "usage: variants $1 " ;;
    *) echo "$usage_lead" ;;
  esac
}

# refused STATUS EXPECTED COMMAND...: COMMAND exits with STATUS and prints
# nothing on stdout.  Status 1 (refused): exactly one line on stderr, which
# holds EXPECTED.  Status 2 (usage): stderr holds EXPECTED and the usage,
# for a verb of variants that verb's alone.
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
  if [ "$expected_status" -eq 2 ]; then
    local usage
    usage=$(usage_for "${2-}")
    if ! grep -qF -- "$usage" refused.err; then
      echo "no usage on stderr: $(cat refused.err)"
      return 1
    elif [ "$usage" != "$usage_lead" ] && grep -q '^       variants ' refused.err; then
      echo "the overview of every verb, not the verb's usage: $(cat refused.err)"
      return 1
    fi
  fi
}

# without_section_headers IN OUT, without_landing_pads IN OUT,
# without_its_yes IN OUT: damaged copies (see damaged_checker.py).  Every
# unwinder hands the frame to the same personality routine, so a checker
# without landing pads fails under all of them; a damaged .eh_frame_hdr
# does not (with a zero fde_count LLVM's libunwind scans .eh_frame itself,
# without PT_GNU_EH_FRAME the nongnu one reads the file's sections).
without_section_headers() { "$python" "$tests/variants/damaged_checker.py" without-section-headers "$1" "$2"; }
without_landing_pads() { "$python" "$tests/variants/damaged_checker.py" without-landing-pads "$1" "$2"; }
without_its_yes() { "$python" "$tests/variants/damaged_checker.py" without-its-yes "$1" "$2"; }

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
