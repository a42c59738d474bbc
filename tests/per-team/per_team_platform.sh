#!/bin/bash
# The per-team platforms' side, run as the platforms run it, one behaviour
# per run.
#   entrypoint: entrypoint.sh as an instance container starts it.
#   scripts:    the script as a person starts it, asking for --help or
#               --version; VERSION is the project's.
# usage: per_team_platform.sh BEHAVIOUR (entrypoint|scripts) PER_TEAM_DIR WORK [VERSION]
#        per_team_platform.sh --list (entrypoint|scripts): the behaviours of that side
set -euo pipefail
entrypoint_behaviours=(
  takes_the_flag_from_the_platforms_variables without_a_command_stamps_with_the_variants_VARIANTS_names
  refuses_bad_arguments_and_variables refuses_a_stamp_that_leaves_no_checker starts_only_on_a_checker_this_run_made
  refuses_when_a_new_checker_cannot_be_told_from_the_old works_with_shell_built_ins_alone works_with_standard_input_closed
)
scripts_behaviours=(
  answer_help_and_version
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 side=$2 per_team=$3 work=$4 version=${5-}

lead='ctfx{' tail='2026}'
flag_a="${lead}p3r_t34m_\$HOME;\`id\`\"'\\_b0dy:32!?${tail}"
flag_b="${lead}an0th3r_t34m5_b0dy_0f_32_byt3s!!${tail}"
flag_c="${lead}th3_c0nt41n3r_v4r14bl3_n4m3d_0TH${tail}"
for flag in "$flag_a" "$flag_b" "$flag_c"; do
  [ ${#flag} -eq 42 ] || { echo "FAIL a test flag holds ${#flag} bytes"; exit 1; }
done

# accepts CHECKER FLAG: the checker echoes FLAG and says yes to it.
accepts() {
  printf '%s\nyes \n1' "$2" >"$work/expected"
  printf '%s\n' "$2" | "$1" >"$work/said" 2>&1 && cmp -s "$work/said" "$work/expected"
}
# Read whole, then searched: grep -q stopping early would SIGPIPE the checker.
rejects() {
  local said
  said=$(printf '%s\n' "$2" | "$1" 2>&1) || true
  ! grep -q yes <<<"$said"
}
one_line_with() { [ "$(wc -l <"$1")" -eq 1 ] && grep -qF -- "$2" "$1"; }

# --- entrypoint.sh in an instance container ----------------------------------------
entrypoint=$per_team/entrypoint.sh

takes_the_flag_from_the_platforms_variables() {
  local command=(sh -c 'echo ran; env')
  # name | environment | options | flag expected in the checker
  local cases=(
    "GZCTF_FLAG|GZCTF_FLAG=$flag_a||$flag_a"
    "FLAG|FLAG=$flag_b||$flag_b"
    "GZCTF_FLAG before FLAG|GZCTF_FLAG=$flag_a FLAG=$flag_b||$flag_a"
    "empty GZCTF_FLAG|GZCTF_FLAG= FLAG=$flag_b||$flag_b"
    "--flag-var over both|GZCTF_FLAG=$flag_a FLAG=$flag_b OTHER=$flag_c|--flag-var OTHER|$flag_c"
  )
  local entry name environment options flag assignments words code
  for entry in "${cases[@]}"; do
    IFS='|' read -r name environment options flag <<<"$entry"
    read -ra assignments <<<"$environment"
    read -ra words <<<"$options"
    rm -f checker
    code=0
    env -i PATH=/usr/bin:/bin "${assignments[@]}" "$entrypoint" "${words[@]}" "$work/checker" "${command[@]}" \
      >out.txt 2>err.txt || code=$?
    if [ $code -ne 0 ] || [ -s err.txt ]; then
      fail "$name: status $code, stderr: $(cat err.txt)"
    elif ! accepts "$work/checker" "$flag"; then
      fail "$name: the checker does not accept the flag"
    elif [ "$(head -n 1 out.txt)" != ran ]; then
      fail "$name: the command did not run first thing: $(head -n 1 out.txt)"
    elif grep -qE '^(GZCTF_FLAG|FLAG|OTHER)=' out.txt || grep -qF -e "${flag_a:5:32}" -e "${flag_b:5:32}" -e "${flag_c:5:32}" out.txt; then
      fail "$name: a flag is left in the command's environment"
    else
      echo "ok   entrypoint.sh: $name"
    fi
  done
}

# No command: the checker alone; variants given by $VARIANTS.
without_a_command_stamps_with_the_variants_VARIANTS_names() {
  mkdir -p container && cp "$entrypoint" container/
  rm -f checker
  env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$per_team/variants" container/entrypoint.sh "$work/checker" \
    >out.txt 2>err.txt && [ ! -s out.txt ] && [ ! -s err.txt ] && accepts "$work/checker" "$flag_b" ||
    fail "no command, \$VARIANTS: $(cat err.txt)"
  ok_if_passed "entrypoint.sh: no command, variants from \$VARIANTS"
}

refuses_bad_arguments_and_variables() {
  # name | environment | arguments | status | expected part of the one line
  local cases=(
    "no flag|NOTHING=1|kept echo ran|1|neither GZCTF_FLAG nor FLAG is set"
    "--flag-var unset|FLAG=$flag_b|--flag-var OTHER kept echo ran|1|OTHER is not set"
    "--flag-var not a name|FLAG=$flag_b|--flag-var 1A kept echo ran|1|--flag-var 1A is not a variable name"
    "flag off the form|FLAG=${flag_b:0:41}x|kept echo ran|1|variants: "
    "no variants|FLAG=$flag_b VARIANTS=./nothing|kept echo ran|1|no variants at ./nothing"
    "VARIANTS a directory|FLAG=$flag_b VARIANTS=/tmp|kept echo ran|1|entrypoint.sh: no variants at /tmp"
    "no checker path|FLAG=$flag_b||2|usage: entrypoint.sh"
    "--flag-var without a name|FLAG=$flag_b|--flag-var|2|usage: entrypoint.sh"
    "an option for CHECKER_PATH|FLAG=$flag_b|--frobnicate echo ran|2|usage: entrypoint.sh"
    "a short option for CHECKER_PATH|FLAG=$flag_b|-x echo ran|2|usage: entrypoint.sh"
    "an option after --flag-var|FLAG=$flag_b|--flag-var FLAG --help echo ran|2|usage: entrypoint.sh"
  )
  local entry name environment arguments expected_code expected assignments words code
  for entry in "${cases[@]}"; do
    IFS='|' read -r name environment arguments expected_code expected <<<"$entry"
    printf 'should stay\n' >kept
    read -ra assignments <<<"$environment"
    read -ra words <<<"$arguments"
    code=0
    env -i PATH=/usr/bin:/bin "${assignments[@]}" "$entrypoint" "${words[@]}" >out.txt 2>err.txt || code=$?
    if [ $code -ne "$expected_code" ] || ! one_line_with err.txt "$expected" || [ -s out.txt ]; then
      fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    elif [ "$(cat kept)" != "should stay" ] || [ "$(ls -A)" != "$(printf 'err.txt\nkept\nout.txt')" ]; then
      fail "$name: CHECKER_PATH was written: $(ls -A)"
    else
      echo "ok   entrypoint.sh refuses: $name"
    fi
  done
}

# fake_variants FILE ACTION: a stand-in for variants that does ACTION (sh,
# with $out the --out path and $words its arguments) and exits 0; it needs
# no command but sh's own.
fake_variants() {
  printf '#!/bin/sh\nwords=$*\nwhile [ $# -gt 0 ]; do [ "$1" = --out ] && out=$2; shift; done\n%s\n' "$2" >"$1"
  chmod 0755 "$1"
}

# A stamp that exits 0 is not enough: the checker must then be there, a
# regular non-empty file with its run bit, or the service does not start.
refuses_a_stamp_that_leaves_no_checker() {
  # name | what the stand-in does
  local cases=(
    "writes nothing|exit 0"
    "writes an empty file|: >\"\$out\""
    "writes an empty runnable file|: >\"\$out\"; /bin/chmod 0755 \"\$out\""
    "writes a file without its run bit|echo checker >\"\$out\"; /bin/chmod 0644 \"\$out\""
    "makes a directory|/bin/mkdir \"\$out\""
  )
  local entry name action code
  for entry in "${cases[@]}"; do
    IFS='|' read -r name action <<<"$entry"
    fake_variants fake "$action"
    rm -rf checker
    code=0
    env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$work/fake" "$entrypoint" "$work/checker" echo ran \
      >out.txt 2>err.txt || code=$?
    if [ $code -ne 1 ] || ! one_line_with err.txt "entrypoint.sh: variants stamp left no runnable checker at $work/checker" ||
      [ -s out.txt ]; then
      fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    else
      echo "ok   entrypoint.sh refuses a stamp that $name"
    fi
  done
}

# A runnable file already at CHECKER_PATH (an earlier start's checker) is no
# proof of this start's stamp: only a file variants put there now starts the
# command.  A real stamp over it does; a stamp that exits 0 and leaves it, or
# changes it in place, does not, nor does a variants the shell cannot run.
starts_only_on_a_checker_this_run_made() {
  fake_variants in-place 'echo more >>"$out"'
  printf '#!/nonexistent/interpreter\n' >broken && chmod 0755 broken
  printf 'not a program\n' >garbled && chmod 0755 garbled
  # name | VARIANTS | CHECKER_PATH a link to the stale file | status | its one line
  local cases=(
    "a real stamp replaces it|$per_team/variants|no|0|"
    "a real stamp through a link|$per_team/variants|link|0|"
    "a stamp that leaves it|/bin/true|no|1|entrypoint.sh: variants stamp left the file that was at $work/checker, not a new checker"
    "a stamp that leaves a link's target|/bin/true|link|1|entrypoint.sh: variants stamp left the file that was at $work/checker, not a new checker"
    "a stamp that changes it in place|$work/in-place|no|1|entrypoint.sh: variants stamp left the file that was at $work/checker, not a new checker"
    "a variants whose interpreter is missing|$work/broken|no|1|entrypoint.sh: $work/broken cannot be run (status 12"
    "a variants that is no program|$work/garbled|no|1|entrypoint.sh: $work/garbled cannot be run (status 12"
  )
  env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$per_team/variants" "$entrypoint" "$work/earlier" >/dev/null 2>&1 &&
    accepts "$work/earlier" "$flag_b" || { fail "no earlier checker to leave in place"; return; }
  local entry name variants link expected_code expected code
  for entry in "${cases[@]}"; do
    IFS='|' read -r name variants link expected_code expected <<<"$entry"
    rm -f checker stale
    if [ "$link" = link ]; then
      cp earlier stale && ln -s stale checker
    else
      cp earlier checker
    fi
    code=0
    env -i PATH=/usr/bin:/bin FLAG="$flag_a" VARIANTS="$variants" "$entrypoint" "$work/checker" echo ran \
      >out.txt 2>err.txt || code=$?
    if [ "$expected_code" -eq 0 ]; then
      [ $code -eq 0 ] && [ ! -s err.txt ] && [ "$(cat out.txt)" = ran ] && accepts "$work/checker" "$flag_a" ||
        fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    elif [ $code -ne "$expected_code" ] || ! one_line_with err.txt "$expected" || [ -s out.txt ]; then
      fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    fi
  done
  ok_if_passed "entrypoint.sh starts the command only on a checker its own stamp made"
}

# Where the file at CHECKER_PATH cannot be held open, or /dev/fd is missing,
# a stamp that left it could not be told from one that replaced it: refused
# before variants runs.  Each case in a mount namespace of its own (root
# needed): /proc covered, so /dev/fd leads nowhere; /tmp a tmpfs where an
# unprivileged user meets a stale file it may not read.
refuses_when_a_new_checker_cannot_be_told_from_the_old() {
  [ "$(id -u)" -eq 0 ] || skip_behaviour "mount namespaces and another user need root"
  unshare --mount true 2>/dev/null || skip_behaviour "no mount namespaces here"
  local inside='set -e
    case $1 in
      no-dev-fd) mount -t tmpfs tmpfs /proc ;;
      unreadable)
        # Opened before the mount: the build tree itself may lie under /tmp.
        exec 3<"$2" 4<"$3"
        mount -t tmpfs -o mode=1777 tmpfs /tmp
        cat <&3 >/tmp/entrypoint.sh && cat <&4 >/tmp/variants && exec 3<&- 4<&-
        chmod 0755 /tmp/entrypoint.sh /tmp/variants
        printf "stale\n" >/tmp/checker && chmod 0000 /tmp/checker ;;
    esac
    shift 3
    exec "$@"'
  # name | its one line
  local cases=(
    "no-dev-fd|entrypoint.sh: no /dev/fd here, so a new checker at $work/checker cannot be told from the file there"
    "unreadable|entrypoint.sh: the file at /tmp/checker cannot be read, so a new checker cannot be told from it"
  )
  local entry name expected run code
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expected <<<"$entry"
    printf 'stale\n' >checker && chmod 0755 checker
    if [ "$name" = unreadable ]; then
      run=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin FLAG="$flag_a"
           VARIANTS=/tmp/variants /tmp/entrypoint.sh /tmp/checker echo ran)
    else
      run=(env -i PATH=/usr/bin:/bin FLAG="$flag_a" VARIANTS="$per_team/variants" "$entrypoint" "$work/checker" echo ran)
    fi
    code=0
    unshare --mount --propagation private sh -c "$inside" inside "$name" "$entrypoint" "$per_team/variants" "${run[@]}" \
      >out.txt 2>err.txt || code=$?
    if [ $code -ne 1 ] || ! one_line_with err.txt "$expected" || [ -s out.txt ]; then
      fail "$name: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    elif [ "$(cat checker)" != stale ]; then
      fail "$name: the file at CHECKER_PATH was replaced"
    fi
  done
  ok_if_passed "entrypoint.sh refuses where it cannot tell a new checker from the file already there"
}

# An image may hold no more than sh: the script needs nothing else (no
# printenv, dirname or head), nor its standard input.
works_with_shell_built_ins_alone() {
  mkdir -p bare container
  ln -sf /bin/sh bare/sh
  cp "$entrypoint" container/
  fake_variants container/variants "printf '%s\\n' \"\$words\" >\"$work/arguments\"; printf '%s' \"\$GZCTF_FLAG\" >\"$work/flag\"
printf 'checker\\n' >\"\$out\"; /bin/chmod 0755 \"\$out\""
  fake_variants talkative "echo 'variants: the first line' >&2; echo 'variants: the second line' >&2; exit 1"
  local command=(sh -c 'echo ran; printf "%s\n" "${GZCTF_FLAG-unset}"')
  local code
  rm -f checker arguments flag
  code=0
  env -i PATH="$work/bare" GZCTF_FLAG="$flag_a" container/entrypoint.sh "$work/checker" "${command[@]}" \
    >out.txt 2>err.txt || code=$?
  if [ $code -ne 0 ] || [ -s err.txt ] || [ "$(cat out.txt)" != "$(printf 'ran\nunset')" ]; then
    fail "sh alone: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
  elif [ "$(cat arguments)" != "stamp --answer-env GZCTF_FLAG --out $work/checker" ] ||
    [ "$(cat flag)" != "$flag_a" ]; then
    fail "sh alone: the variants beside it was run as '$(cat arguments)' with the flag '$(cat flag)'"
  fi
  code=0
  env -i PATH="$work/bare" FLAG="$flag_b" VARIANTS="$work/talkative" "$entrypoint" "$work/checker" echo ran \
    >out.txt 2>err.txt || code=$?
  [ $code -eq 1 ] && [ ! -s out.txt ] && [ "$(cat err.txt)" = "variants: the first line" ] ||
    fail "sh alone, a failed stamp: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
  ok_if_passed "entrypoint.sh: sh alone on the PATH"
}

# A container may start it with no standard input at all.
works_with_standard_input_closed() {
  rm -f checker
  local code=0
  env -i PATH=/usr/bin:/bin FLAG="$flag_b" VARIANTS="$per_team/variants" "$entrypoint" "$work/checker" sh -c 'echo ran' \
    >out.txt 2>err.txt <&- || code=$?
  [ $code -eq 0 ] && [ ! -s err.txt ] && [ "$(cat out.txt)" = ran ] && accepts "$work/checker" "$flag_b" ||
    fail "standard input closed: status $code, stdout: $(cat out.txt), stderr: $(cat err.txt)"
  ok_if_passed "entrypoint.sh: standard input closed"
}

# --- the script, asked what it is ---------------------------------------------------
# --help and --version answer on stdout and exit 0, with or without the
# platform's variables, and stamp nothing: not a file named after the
# option, not CHECKER_PATH.
answer_help_and_version() {
  # option | its first line
  local cases=(
    "--help|usage: entrypoint.sh [--flag-var NAME] CHECKER_PATH [COMMAND...]"
    "--version|entrypoint.sh $version"
  )
  local platform=(FLAG="$flag_a" GZCTF_FLAG="$flag_a" VARIANTS="$per_team/variants")
  local entry option first code environment
  for entry in "${cases[@]}"; do
    IFS='|' read -r option first <<<"$entry"
    for environment in bare platform; do
      local assignments=()
      [ $environment = bare ] || assignments=("${platform[@]}")
      find . -mindepth 1 -delete
      code=0
      env -i PATH=/usr/bin:/bin "${assignments[@]}" "$entrypoint" "$option" >said.txt 2>err.txt || code=$?
      if [ $code -ne 0 ] || [ -s err.txt ] || [ "$(head -n 1 said.txt)" != "$first" ]; then
        fail "entrypoint.sh $option ($environment): status $code, stdout: $(cat said.txt), stderr: $(cat err.txt)"
      elif [ "$option" = --version ] && [ "$(wc -l <said.txt)" -ne 1 ]; then
        fail "entrypoint.sh $option ($environment): more than one line: $(cat said.txt)"
      elif [ "$(ls -A)" != "$(printf 'err.txt\nsaid.txt')" ]; then
        fail "entrypoint.sh $option ($environment): something was stamped: $(ls -A | tr '\n' ' ')"
      else
        echo "ok   entrypoint.sh $option ($environment): '$first'"
      fi
    done
  done
}

is_listed "$behaviour" "$side" || unknown_behaviour "$side $behaviour"
enter_behaviour "$work" "$behaviour"
work=$PWD
"$behaviour"
finish_behaviour
