#!/bin/bash
# `cmake --install` and cpack from the outside, one behaviour per run: the
# tools and documents land where such things go, with their modes, and
# nothing else (the checker is not installed); the installed per-team
# script finds the installed variants; cpack makes a .tar.gz of the same
# files and a .deb whose fields name the package, the project's version and
# amd64, with no dependency; and the .deb's variants and solve, unpacked,
# stamp a proven checker and read its answer back.
# usage: STATIC_TOOLS=NAMES install_layout.sh BEHAVIOUR BUILD SOURCE VERSION DPKG_DEB WORK
#   BEHAVIOUR: setup (the install in WORK/shared/prefix, the packages in
#   WORK/shared/packages), cleanup, or one of the behaviours below
#   VERSION: project()'s version
#   STATIC_TOOLS: the installed tools this build links statically, by name
set -euo pipefail
behaviours=(
  installs_the_tools_where_they_go the_installed_script_finds_the_installed_variants
  the_tgz_holds_the_installed_files the_deb_holds_the_installed_files the_deb_declares_the_package
  the_unpacked_deb_stamps_and_solves
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
behaviour=$1 build=$2 source_dir=$3 version=$4 dpkg_deb=$5 work=$6
static_tools=${STATIC_TOOLS-}
answer='inst{1nst4ll3d_t00ls_st4mp_4nd_s0lv3!2031}'
prefix=$work/shared/prefix
packages=$work/shared/packages
deb=$packages/unwound-verdict_${version}_amd64.deb
tgz=$packages/unwound-verdict-$version-Linux.tar.gz

setup() {
  rm -rf "$work" && mkdir -p "$prefix" "$packages"
  cmake --install "$build" --prefix "$prefix" >"$work/shared/install.log"
  cpack --config "$build/CPackConfig.cmake" -B "$packages" >"$work/shared/cpack.log" ||
    { cat "$work/shared/cpack.log"; exit 1; }
}

# What an install holds, mode and path, one a line.
expected_files() {
  local doc
  {
    printf '%s\n' "755 bin/pack_checker" "755 bin/solve" "755 bin/variants" \
      "755 share/unwound-verdict/per-team/entrypoint.sh" \
      "644 share/doc/unwound-verdict/README.md"
    for doc in "$source_dir"/docs/*.md; do
      [ -e "$doc" ] && echo "644 share/doc/unwound-verdict/$(basename "$doc")"
    done
    # The CTFd plugin folder, with its own variants, its ctfcli folder and
    # the compose override.
    (cd "$source_dir/tools/ctfd" && find unwound_verdict -type f ! -path '*/__pycache__/*' -printf '644 share/unwound-verdict/ctfd/%p\n')
    printf '%s\n' "755 share/unwound-verdict/ctfd/unwound_verdict/variants" \
      "644 share/unwound-verdict/ctfd/challenge/challenge.yml" "755 share/unwound-verdict/ctfd/challenge/healthcheck.py" \
      "644 share/unwound-verdict/ctfd/docker-compose.unwound-verdict.yml"
  } | sort
}

# files_under DIR: its files as expected_files lists them.
files_under() {
  (cd "$1" && find . -type f -printf '%m %P\n' | sort)
}

installs_the_tools_where_they_go() {
  local found
  found=$(files_under "$prefix")
  [ "$found" = "$(expected_files)" ] || fail "the install holds, by mode and path:
$found
expected:
$(expected_files)"
  cmp -s "$source_dir/README.md" "$prefix/share/doc/unwound-verdict/README.md" || fail "README.md is not the source's"
  ok_if_passed "cmake --install: bin/, share/unwound-verdict/per-team/, share/doc/unwound-verdict/, their modes, no checker"
}

# The script, installed, runs the variants in PREFIX/bin: nothing lies
# beside it and no VARIANTS names it.
the_installed_script_finds_the_installed_variants() {
  local per_team=$prefix/share/unwound-verdict/per-team got
  if ! env -u VARIANTS FLAG="$answer" "$per_team/entrypoint.sh" "$PWD/from-entrypoint" true >entrypoint.log 2>&1; then
    fail "entrypoint.sh: $(cat entrypoint.log)"
  elif ! got=$("$prefix/bin/solve" from-entrypoint) || [ "$got" != "$answer" ]; then
    fail "entrypoint.sh's checker solves to '$got'"
  fi
  ok_if_passed "the installed entrypoint.sh runs PREFIX/bin/variants"
}

the_tgz_holds_the_installed_files() {
  local found top=unwound-verdict-$version-Linux
  [ -f "$tgz" ] || { fail "no $(basename "$tgz"): $(ls "$packages")"; return 0; }
  mkdir tgz && tar -xzf "$tgz" -C tgz
  [ "$(ls tgz)" = "$top" ] || fail "the .tar.gz does not hold one folder $top: $(ls tgz)"
  found=$(files_under "tgz/$top")
  [ "$found" = "$(expected_files)" ] || fail "the .tar.gz holds:
$found"
  ok_if_passed "cpack's $(basename "$tgz") holds the installed files under $top/"
}

the_deb_holds_the_installed_files() {
  local found
  [ -f "$deb" ] || { fail "no $(basename "$deb"): $(ls "$packages")"; return 0; }
  mkdir deb && "$dpkg_deb" -x "$deb" deb
  found=$(files_under deb/usr)
  [ "$found" = "$(expected_files)" ] || fail "the .deb holds under /usr:
$found"
  [ "$(cd deb && find . -mindepth 1 -maxdepth 1)" = ./usr ] || fail "the .deb installs outside /usr"
  ok_if_passed "cpack's $(basename "$deb") holds the installed files under /usr"
}

the_deb_declares_the_package() {
  local field expected got tool
  for field in "Package|unwound-verdict" "Version|$version" "Architecture|amd64"; do
    IFS='|' read -r field expected <<<"$field"
    got=$("$dpkg_deb" -f "$deb" "$field")
    [ "$got" = "$expected" ] || fail "the .deb's $field is '$got', not '$expected'"
  done
  [ -n "$("$dpkg_deb" -f "$deb" Maintainer)" ] || fail "the .deb names no Maintainer"
  for field in Depends Pre-Depends Recommends; do
    got=$("$dpkg_deb" -f "$deb" "$field")
    [ -z "$got" ] || fail "the .deb declares $field: $got"
  done
  # So each static tool must need nothing (solve is checked once its link is static).
  mkdir deb && "$dpkg_deb" -x "$deb" deb
  for tool in $static_tools; do
    if grep -q '(NEEDED)' <<<"$(readelf -dW "deb/usr/bin/$tool")"; then
      fail "the .deb's $tool needs shared libraries"
    fi
  done
  ok_if_passed "the .deb: unwound-verdict $version amd64, no dependency; static: $static_tools"
}

the_unpacked_deb_stamps_and_solves() {
  local got
  mkdir deb && "$dpkg_deb" -x "$deb" deb
  if ! deb/usr/bin/variants stamp --answer "$answer" --out stamped >stamp.log 2>&1; then
    fail "the unpacked variants: $(cat stamp.log)"
  elif ! got=$(deb/usr/bin/solve stamped) || [ "$got" != "$answer" ]; then
    fail "the unpacked solve reads '$got' from the stamped checker"
  fi
  ok_if_passed "the .deb's variants stamps a proven checker; its solve reads the answer back"
}

case $behaviour in
  setup) setup ;;
  cleanup) remove_work_if_all_passed "$work" ;;
  *) run_behaviour "$work" "$behaviour" ;;
esac
