# Sourced by the tests that build further checkers from this source tree.
# BUILD_TREE_ARGS (an array) holds the cache settings of the tree under test,
# so a nested build uses the same toolchain; BUILD_TREE_GENERATOR picks the
# build tool (Ninja unless set).

# build_tree SOURCE BUILD [CMAKE_ARGS...]: configure and build the player's package.
build_tree() {
  local source=$1 build=$2
  shift 2
  mkdir -p "$(dirname "$build")"
  cmake -S "$source" -B "$build" -G "${BUILD_TREE_GENERATOR:-Ninja}" -DBUILD_TESTING=OFF "${BUILD_TREE_ARGS[@]}" "$@" >"$build.log" 2>&1 &&
    cmake --build "$build" --target dist --parallel >>"$build.log" 2>&1 || {
    cat "$build.log"
    return 1
  }
}

# configure_tree SOURCE BUILD [CMAKE_ARGS...]: configure only, output in
# BUILD.log; the status is cmake's.
configure_tree() {
  local source=$1 build=$2
  shift 2
  mkdir -p "$(dirname "$build")"
  cmake -S "$source" -B "$build" -G "${BUILD_TREE_GENERATOR:-Ninja}" "${BUILD_TREE_ARGS[@]}" "$@" >"$build.log" 2>&1
}

# Builds run side by side: start_build for each, then wait_builds.
started_names=() started_builds=() started_pids=()

# start_build NAME SOURCE BUILD [CMAKE_ARGS...]: build_tree in the
# background, its output in BUILD.out.  BUILD_TREE_GENERATOR set for the
# call picks that build's tool.
start_build() {
  local name=$1
  shift
  mkdir -p "$(dirname "$2")"
  build_tree "$@" >"$2.out" 2>&1 &
  started_names+=("$name") started_builds+=("$2") started_pids+=($!)
}

# wait_builds [CHECK]: waits for every build started and says "ok   NAME" or
# "FAIL NAME" with its output for each.  CHECK NAME BUILD, when given, runs
# after a build that succeeded (its output joins the build's) and must pass
# too.  Returns 1 when any failed; the list of started builds is emptied.
wait_builds() {
  local check=${1-} n failed=0
  for n in "${!started_pids[@]}"; do
    local name=${started_names[$n]} build=${started_builds[$n]}
    if wait "${started_pids[$n]}" && { [ -z "$check" ] || "$check" "$name" "$build" >>"$build.out" 2>&1; }; then
      echo "ok   $name"
    else
      echo "FAIL $name:"
      cat "$build.out"
      failed=1
    fi
  done
  started_names=() started_builds=() started_pids=()
  return $failed
}

# copy_sources FROM TO: the project's own files, without any build tree.
copy_sources() {
  mkdir -p "$2"
  cp -r "$1"/CMakeLists.txt "$1"/CMakePresets.json "$1"/cmake "$1"/src "$1"/tools "$1"/tests "$1"/bench "$2"/
}

# nested_builds SOURCE WORK [CMAKE_ARGS...]: a test's own arguments; sets src,
# work and BUILD_TREE_ARGS, and starts WORK empty.
nested_builds() {
  src=$1 work=$2
  shift 2
  BUILD_TREE_ARGS=("$@")
  rm -rf "$work" && mkdir -p "$work"
}

# nested_build_args SOURCE WORK [CMAKE_ARGS...]: as nested_builds, but
# leaves WORK as it is (a behaviour reading what a setup built there).
nested_build_args() {
  src=$1 work=$2
  shift 2
  BUILD_TREE_ARGS=("$@")
}
