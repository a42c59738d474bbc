#!/bin/bash
# Packs a stripped checker for players: beside DIR/checker, writes
# checker.tar.gz (a bare download loses the run bit; the archive keeps 0755).
# The archive is reproducible: one entry, mtime SOURCE_DATE_EPOCH or 0, owner
# and group 0, no gzip name or timestamp.
# usage: pack.sh DIR
set -euo pipefail
dir=$1
[ -f "$dir/checker" ] || { echo "pack.sh: $dir/checker: no such file" >&2; exit 1; }
tar --format=ustar --sort=name --mtime="@${SOURCE_DATE_EPOCH:-0}" --owner=0 --group=0 \
    --numeric-owner --mode=0755 -C "$dir" -cf - checker | gzip -n >"$dir/checker.tar.gz.new"
mv "$dir/checker.tar.gz.new" "$dir/checker.tar.gz"
