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
