#!/bin/sh
# The test presets' compiler launcher: ccache, keeping its cache in this
# source tree's .cache/ccache, so that the trees of one CI run and the
# checkers their tests build share what they compile and nothing outside
# the tree is read; the compiler alone where ccache is not installed.
# Tests whose point is the compiler's own output (reproducible bytes, odd
# paths) set CCACHE_DISABLE.
command -v ccache >/dev/null 2>&1 || exec "$@"
# No CCACHE_BASEDIR: with absolute paths, a nested build at any depth of
# the tree finds what the tree compiled from the same sources.
CCACHE_DIR="$(cd "$(dirname "$0")/.." && pwd)/.cache/ccache"
export CCACHE_DIR
# A check that configuring compiles from sources copied into a folder of
# its own (the answer's form) is built in that folder's CMakeFiles/CMakeTmp:
# paths relative to the folder make the same check of every tree, each
# test's nested one too, one entry of the cache.
case $PWD in
  */CMakeFiles/CMakeTmp) CCACHE_BASEDIR=${PWD%/CMakeFiles/CMakeTmp} && export CCACHE_BASEDIR ;;
esac
exec ccache "$@"
