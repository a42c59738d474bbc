#!/bin/sh
# The test presets' compiler launcher: ccache, keeping its cache in this
# source tree's .cache/ccache, so that the trees of one CI run and the
# checkers their tests build share what they compile and nothing outside
# the tree is read; the compiler alone where ccache is not installed.
# Tests whose point is the compiler's own output (reproducible bytes, odd
# paths) set CCACHE_DISABLE.
command -v ccache >/dev/null 2>&1 || exec "$@"
# Paths under the tree are hashed relative to where the compiler runs, so
# that a tree in another folder (a nested build, the answer check's
# try_compile) finds what one at the same depth compiled.
CCACHE_BASEDIR="$(cd "$(dirname "$0")/.." && pwd)"
CCACHE_DIR="$CCACHE_BASEDIR/.cache/ccache"
export CCACHE_BASEDIR CCACHE_DIR
exec ccache "$@"
