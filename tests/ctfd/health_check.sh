#!/bin/bash
# The CTFd challenge folder's health check, one behaviour per run: it passes
# on the build's folder, and each of its checks fails on a folder, a plugin
# or a solver that breaks it.
# usage: health_check.sh BEHAVIOUR CTFD_DIR SOLVE WORK
set -euo pipefail
behaviours=(passes_on_the_built_folder refuses_what_the_plugin_would_not_accept)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 ctfd=$2 solve=$3 work=$4
python=/usr/bin/python3

passes_on_the_built_folder() {
  local said
  said=$("$ctfd/challenge/healthcheck.py" --solve "$solve" 2>&1) || fail "the check failed: $said"
  grep -qF "plugin accepts its answer" <<<"$said" || fail "it says '$said'"
  ok_if_passed "the built folder's file is stamped, unpacked, solved and accepted"
}

refuses_what_the_plugin_would_not_accept() {
  # A folder of our own beside a plugin of our own, each spoilt as a case needs.
  make_copy() {
    rm -rf copy && mkdir -p copy/challenge && cp -r "$ctfd/unwound_verdict" copy/unwound_verdict
    cp "$ctfd/challenge/"* copy/challenge/
  }
  printf '#!/bin/sh\necho "ctfx{aaaaaaaaaaaa_unwound_by_the_team2000}"\n' >wrong-solve
  printf '#!/bin/sh\nexec "%s" --other "$@"\n' "$solve" >other-solve
  printf '#!/bin/sh\nexit 1\n' >no-solve
  chmod +x wrong-solve other-solve no-solve
  # name | how the copy is spoilt | solver | what the one line says
  local cases=(
    "a solver's wrong answer||./wrong-solve|does not accept the answer solve found"
    "an accepted input that is not the flag||./other-solve|the plugin does not accept the answer"
    "a solver that finds nothing||./no-solve|solve found no answer"
    "no variants in the plugin|rm copy/unwound_verdict/variants|$solve|variants is missing"
    "no pattern|sed -i /pattern:/d copy/challenge/challenge.yml|$solve|names no pattern"
  )
  # check_fails NAME SPOIL SOLVER EXPECTED: status 1 and one line.
  check_fails() {
    local code=0 said
    make_copy && { [ -z "$2" ] || $2; } || { echo "the copy could not be made or spoilt"; return 1; }
    said=$("$python" copy/challenge/healthcheck.py --solve "$3" 2>&1) || code=$?
    if [ $code -ne 1 ] || [ "$(wc -l <<<"$said")" -ne 1 ] || ! grep -qF "$4" <<<"$said"; then
      echo "status $code, said '$said'"
      return 1
    fi
  }
  each_case "the check fails on" check_fails "${cases[@]}"
  ok_if_passed "each broken check fails in one line"
}

case $behaviour in
  cleanup) remove_work_if_all_passed "$work" ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
