#!/bin/bash
# What a new user meets on configuring and building: the tools are
# optimised where no build type is named (the checker keeps -O0 and frame
# pointers); a missing library is named in one warning at the end of
# configuring, with the apt-get line that installs it, and a full configure
# warns of nothing; the static libcrypto's link warnings are explained.
# usage: first_configure.sh BEHAVIOUR SOURCE WORK [CMAKE_ARGS...]
#   BEHAVIOUR: one of the functions below
set -uo pipefail
behaviours=(
  builds_optimised_tools names_missing_packages full_configure_warns_nothing
  explains_static_libcrypto_warnings
)
source "$(dirname "$0")/../support/behaviours.sh"
list_behaviours_if_asked "$@"
source "$(dirname "$0")/../support/build_tree.sh"
behaviour=$1
shift
listed_behaviour "$behaviour"
nested_build_args "$@"
work=$work/$behaviour
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1
# A build type from the environment would be taken as named.
unset CMAKE_BUILD_TYPE

# Runs check N for every case, side by side, and prints each result.
run_cases() {
  local check=$1 pids=() n status=0
  for n in "${!cases[@]}"; do
    "$check" "$n" >"$work/$n.result" 2>&1 &
    pids+=($!)
  done
  for n in "${!cases[@]}"; do
    wait "${pids[$n]}" || status=1
    cat "$work/$n.result"
  done
  return $status
}

# The compile command of SOURCE (a path under the source tree) in TREE.
compile_command() {
  "${SYSTEM_PYTHON3:-python3}" -c '
import json, sys
for entry in json.load(open(sys.argv[1] + "/compile_commands.json")):
    if entry["file"].endswith(sys.argv[2]):
        print(entry["command"])
        break' "$1" "$2"
}

# The last -O option of a compile command, "none" without one.
last_optimisation() { grep -oE -- '(^| )-O[^ ]*' <<<"$1" | tail -n 1 | tr -d ' ' | grep . || echo none; }

# name | generator | environment | cmake argument | cached build type | solve's -O
builds_optimised_tools() {
  cases=(
    "fresh Ninja tree|Ninja|||Release|-O3"
    "fresh Unix Makefiles tree|Unix Makefiles|||Release|-O3"
    "build type named|Ninja||-DCMAKE_BUILD_TYPE=Debug|Debug|none"
    "empty build type named|Ninja||-DCMAKE_BUILD_TYPE=|(empty)|none"
    "build type in the environment|Ninja|CMAKE_BUILD_TYPE=RelWithDebInfo||RelWithDebInfo|-O2"
    "Ninja Multi-Config|Ninja Multi-Config|||(none)|"
  )
  check() {
    local name generator environment argument build_type optimisation
    IFS='|' read -r name generator environment argument build_type optimisation <<<"${cases[$1]}"
    local tree=$work/$1 cached
    if ! ([ -z "$environment" ] || export $environment; BUILD_TREE_GENERATOR=$generator configure_tree "$src" "$tree" \
            -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $argument); then
      echo "FAIL $name: did not configure:"
      cat "$tree.log"
      return 1
    fi
    cached=$(grep -E '^CMAKE_BUILD_TYPE:' "$tree/CMakeCache.txt") && cached=${cached#*=} cached=${cached:-(empty)} ||
      cached="(none)"
    [ "$cached" = "$build_type" ] || { echo "FAIL $name: the cached build type is $cached, not $build_type"; return 1; }
    if [ "$generator" = "Ninja Multi-Config" ]; then
      grep -qxF 'CMAKE_CONFIGURATION_TYPES:STRING=Debug;Release;RelWithDebInfo' "$tree/CMakeCache.txt" ||
        { echo "FAIL $name: its configurations changed"; return 1; }
      echo "ok   $name"
      return 0
    fi
    local solve checker
    solve=$(compile_command "$tree" /tools/solver/solve.cpp)
    checker=$(compile_command "$tree" /src/main.cpp)
    [ "$(last_optimisation "$solve")" = "$optimisation" ] ||
      { echo "FAIL $name: solve is compiled with $(last_optimisation "$solve"), not $optimisation: $solve"; return 1; }
    [ "$(last_optimisation "$checker")" = -O0 ] && grep -qe '-fno-omit-frame-pointer' <<<"$checker" ||
      { echo "FAIL $name: the checker is not compiled with -O0 and frame pointers: $checker"; return 1; }
    echo "ok   $name"
  }
  run_cases check
}

# name | environment | cmake arguments | what the warning says | the packages its apt-get line installs
names_missing_packages() {
  mkdir -p "$work/no-pc-files"
  cases=(
    "zlib||-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON|without zlib: no player's package|zlib1g-dev"
    "libcrypto||-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON|without libcrypto: no player's package|libssl-dev"
    "pkg-config||-DPKG_CONFIG_EXECUTABLE=$work/no-pkg-config|without pkg-config, libdw, Capstone: no solve|pkg-config libdw-dev libcapstone-dev"
    "libdw and Capstone|PKG_CONFIG_LIBDIR=$work/no-pc-files PKG_CONFIG_PATH=||without libdw, Capstone: no solve|libdw-dev libcapstone-dev"
    "nlohmann/json||-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON|without nlohmann/json: no variants|nlohmann-json3-dev"
    "utf8proc||-DUTF8PROC_LIBRARY=|without utf8proc: no variants|libutf8proc-dev"
    "libarchive||-DLIBARCHIVE_LIBRARY=|without libarchive: no variants|libarchive-dev libacl1-dev liblz4-dev"
    "GoogleTest||-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON|without GoogleTest: no tests|libgtest-dev"
    "two at once||-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DUTF8PROC_LIBRARY=|without utf8proc: no variants|zlib1g-dev libutf8proc-dev"
  )
  check() {
    local name environment arguments said packages
    IFS='|' read -r name environment arguments said packages <<<"${cases[$1]}"
    local tree=$work/$1 log
    if ! ([ -z "$environment" ] || export $environment; configure_tree "$src" "$tree" $arguments); then
      echo "FAIL $name: did not configure:"
      cat "$tree.log"
      return 1
    fi
    log=$(<"$tree.log")
    local warnings
    warnings=$(grep -c '^CMake Warning' <<<"$log")
    [ "$warnings" -eq 1 ] || { echo "FAIL $name: $warnings warnings:"; echo "$log"; return 1; }
    # CMake wraps long messages; compare with the line breaks folded.
    grep -qF -- "$said" <<<"$(tr -s ' \n' ' ' <<<"$log")" ||
      { echo "FAIL $name: the warning does not say '$said':"; echo "$log"; return 1; }
    grep -qxE -- " *sudo apt-get install $packages" <<<"$log" ||
      { echo "FAIL $name: no line 'sudo apt-get install $packages':"; echo "$log"; return 1; }
    # Said last: only the lines that close every configure come after it.
    sed -n '/^CMake Warning/,$p' <<<"$log" | grep -E '^-- ' |
      grep -vxE -- '-- (Configuring done.*|Generating done.*|Build files have been written to: .*)' >"$tree.after" &&
      { echo "FAIL $name: said before the end of configuring:"; cat "$tree.after"; return 1; }
    echo "ok   $name"
  }
  run_cases check
}

full_configure_warns_nothing() {
  configure_tree "$src" "$work/tree" || { cat "$work/tree.log"; return 1; }
  if grep -q 'CMake Warning' "$work/tree.log"; then
    echo "FAIL a configure with every library found warns:"
    cat "$work/tree.log"
    return 1
  fi
  echo "ok   no warning"
}

# What ld warns of: the glibc functions a static program refers to that need
# glibc's shared libraries at run time, one line each.
static_warnings() { grep -E "warning: Using '[^']*' in statically linked applications" <<<"$1"; }

# name | program | libraries | link status | warnings ld gives | the functions explained
explains_static_libcrypto_warnings() {
  local compiler=c++ argument
  for argument in "${BUILD_TREE_ARGS[@]}"; do
    [[ $argument == -DCMAKE_CXX_COMPILER=?* ]] && compiler=${argument#*=}
  done
  cat >hmac.cpp <<'EOF'
#include <openssl/crypto.h>
#include <openssl/hmac.h>
int main() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  return HMAC(EVP_sha256(), "k", 1, reinterpret_cast<const unsigned char*>("m"), 1, digest, &size) == nullptr;
}
EOF
  cat >user_lookup.cpp <<'EOF'
#include <pwd.h>
#include <dlfcn.h>
int main() { return getpwnam("root") == nullptr && dlopen("x", RTLD_NOW) == nullptr; }
EOF
  cat >undefined.cpp <<'EOF'
#include <dlfcn.h>
int undefined();
int main() { return dlopen("x", RTLD_NOW) == nullptr && undefined(); }
EOF
  echo 'int main() { return 0; }' >plain.cpp
  cases=(
    "the static libcrypto|hmac.cpp|-lcrypto|0|3|dlopen, getaddrinfo, gethostbyname"
    "a function libcrypto does not call|user_lookup.cpp||0|2|"
    "a link that fails|undefined.cpp||1|1|dlopen"
    "a link with nothing to say|plain.cpp||0|0|"
  )
  check() {
    local name program libraries link_status warned explained
    IFS='|' read -r name program libraries link_status warned explained <<<"${cases[$1]}"
    local said status direct
    said=$("$src/cmake/static_link.sh" a_tool "$compiler" -static "$program" -o "$1.out" $libraries 2>&1)
    status=$?
    [ $status -eq "$link_status" ] || { echo "FAIL $name: status $status:"; echo "$said"; return 1; }
    # Every warning the linker gives reaches the build's output.
    direct=$("$compiler" -static "$program" -o "$1.direct" $libraries 2>&1)
    [ "$(static_warnings "$said")" = "$(static_warnings "$direct")" ] &&
      [ "$(static_warnings "$said" | grep -c .)" -eq "$warned" ] ||
      { echo "FAIL $name: not the linker's $warned warnings:"; echo "$said"; return 1; }
    local note="a_tool: the link's warnings of $explained are harmless: "
    if [ -n "$explained" ]; then
      [ "$(grep -cF -- "$note" <<<"$said")" -eq 1 ] &&
        [ "$(tail -n 1 <<<"$said")" = "$(grep -F -- "$note" <<<"$said")" ] ||
        { echo "FAIL $name: not explained once, after the warnings:"; echo "$said"; return 1; }
    elif grep -q 'are harmless' <<<"$said"; then
      echo "FAIL $name: explained:"; echo "$said"; return 1
    fi
    [ "$program" != plain.cpp ] || [ -z "$said" ] || { echo "FAIL $name: said '$said'"; return 1; }
    echo "ok   $name"
  }
  run_cases check
}

"$behaviour" && rm -rf "$work"
