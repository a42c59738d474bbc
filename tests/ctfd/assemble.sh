#!/bin/bash
# Assembles CTFd 3.8.7 into T exactly as ../shared/ctfd/setup.sh does (it is
# called, with this build tree as its project build, so it builds nothing),
# then copies the built plugin folder into its CTFd/plugins/ and links the
# variants the tests run.  Usage: assemble.sh BUILD_DIR T SETUP_SH SOURCES
set -euo pipefail
build=$1 T=$2 setup=$3 sources=$4
rm -rf "$T" && mkdir -p "$T"
ln -s "$build" "$T/b"
CTFD_T=$T CTFD_SOURCES=$sources bash "$setup" > "$T/setup.log" 2>&1 ||
  { tail -n 20 "$T/setup.log"; echo "assemble.sh: setup.sh failed (log $T/setup.log)"; exit 1; }
cp -r "$build/ctfd/unwound_verdict" "$T/ctfd/CTFd/plugins/unwound_verdict"
# The variants the plugin runs in the tests: the plugin's own.
mkdir -p "$T/variants"
ln -s "$build/ctfd/unwound_verdict/variants" "$T/variants/variants"
echo "assembled CTFd in $T"
