#!/bin/bash
# The CTFd challenge folder's health check, one behaviour per run: it passes
# on the build's folder, and each of its checks fails on a folder, a plugin
# or a solver that breaks it.
# usage: health_check.sh BEHAVIOUR CTFD_DIR SOLVE WORK
set -euo pipefail
behaviours=(passes_on_the_built_folder refuses_what_the_plugin_would_not_accept names_the_option_at_fault)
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

names_the_option_at_fault() {
  # What is wrong on the command line or around it, found before any CTFd
  # is asked: a line naming the option to fix, never a traceback.
  local check=$ctfd/challenge/healthcheck.py
  mkdir -p ctfcli-copy nameless && cp "$ctfd/challenge/"* ctfcli-copy/ && cp "$ctfd/challenge/"* nameless/
  sed -i '/^name:/d' nameless/challenge.yml
  : >empty-token && printf 'ctfd_%064d\n' 0 >token
  # name | the variable CTFD_TOKEN (- for unset) | arguments | status | what stderr's one line says
  local cases=(
    "no plugin folder|-|--plugin $PWD/nowhere --solve $solve|1|no plugin folder at $PWD/nowhere (no engine.py in it): name the plugin's folder with --plugin DIR"
    "the ctfcli project's copy|-|--solve $solve|1|name the plugin's folder with --plugin DIR"
    "no solve|-|--solve $PWD/nowhere/solve|1|no runnable solve at '$PWD/nowhere/solve': name the solver with --solve SOLVE"
    "no solve on PATH|-|--solve no-such-solve|1|no runnable solve at 'no-such-solve': name the solver with --solve SOLVE"
    "no token|-|--url http://127.0.0.1:1 --solve $solve|1|--url needs an admin's access token: --token-file FILE, or the variable CTFD_TOKEN"
    "an empty variable|   |--url http://127.0.0.1:1 --solve $solve|1|--url needs an admin's access token"
    "an empty token file|-|--url http://127.0.0.1:1 --token-file empty-token --solve $solve|1|the token file empty-token is empty"
    "no token file|-|--url http://127.0.0.1:1 --token-file nowhere --solve $solve|1|the token file nowhere: No such file or directory"
    "no CTFd there|-|--url http://127.0.0.1:1 --token-file token --solve $solve|1|cannot reach http://127.0.0.1:1:"
    "a challenge.yml without a name|x|--url http://127.0.0.1:1 --solve $solve|1|challenge.yml names no challenge: name it with --challenge ID"
    "a key with --url|-|--url http://127.0.0.1:1 --key token|2|--key and --plugin are for the check without CTFd"
    "a token file without --url|-|--token-file token --solve $solve|2|--token-file and --challenge go with --url"
  )
  local entry name token arguments expected_status expected code said run
  for entry in "${cases[@]}"; do
    IFS='|' read -r name token arguments expected_status expected <<<"$entry"
    run=("$python" "$check")
    [ "$name" != "the ctfcli project's copy" ] || run=("$python" ctfcli-copy/healthcheck.py)
    [ "$name" != "a challenge.yml without a name" ] || run=("$python" nameless/healthcheck.py)
    code=0
    if [ "$token" = - ]; then
      said=$(env -u CTFD_TOKEN "${run[@]}" $arguments 2>&1 >/dev/null) || code=$?
    else
      said=$(CTFD_TOKEN=$token "${run[@]}" $arguments 2>&1 >/dev/null) || code=$?
    fi
    if [ $code -ne "$expected_status" ] || ! grep -qF -- "$expected" <<<"$said" || grep -q Traceback <<<"$said" ||
       { [ "$expected_status" = 1 ] && [ "$(wc -l <<<"$said")" -ne 1 ]; }; then
      fail "$name: status $code, said '$said'"
    fi
  done
  said=$("$python" "$check" --version) || fail "--version: status $?"
  [[ $said =~ ^healthcheck\.py\ \(unwound_verdict\)\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version says '$said'"
  ok_if_passed "each fault around the command names the option to fix, and --version the project's version"
}

case $behaviour in
  cleanup) remove_work_if_all_passed "$work" ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
