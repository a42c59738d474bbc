# Sourced by the tests that build further checkers from this source tree.
# BUILD_TREE_ARGS (an array) holds the cache settings of the tree under test,
# so a nested build uses the same toolchain.

# build_tree SOURCE BUILD [CMAKE_ARGS...]: configure and build the player's package.
build_tree() {
  local source=$1 build=$2
  shift 2
  mkdir -p "$(dirname "$build")"
  cmake -S "$source" -B "$build" -G Ninja -DBUILD_TESTING=OFF "${BUILD_TREE_ARGS[@]}" "$@" >"$build.log" 2>&1 &&
    cmake --build "$build" --target dist >>"$build.log" 2>&1 || {
    cat "$build.log"
    return 1
  }
}

# copy_sources FROM TO: the project's own files, without any build tree.
copy_sources() {
  mkdir -p "$2"
  cp -r "$1"/CMakeLists.txt "$1"/CMakePresets.json "$1"/cmake "$1"/src "$1"/tools "$1"/tests "$1"/bench "$2"/
}
