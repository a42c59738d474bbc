"""Checks the modes of variants build's output folders.

usage: output_modes.py OUT...

OUT 0700, its manifests 0600, each team's folder and checker 0755, the
archive 0644.  Prints "FAIL ..." for each wrong mode and exits 1 then.
"""
import os
import stat
import sys


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def expected_modes(out):
    expected = {out: 0o700}
    for name in ("manifest.json", "manifest.csv", "SHA256SUMS"):
        expected[os.path.join(out, name)] = 0o600
    for entry in os.scandir(out):
        if entry.is_dir():
            expected[entry.path] = 0o755
            expected[os.path.join(entry.path, "checker")] = 0o755
            expected[os.path.join(entry.path, "checker.tar.gz")] = 0o644
    return expected


failures = [f"{path}: mode {mode_of(path):o}, expected {mode:o}"
            for out in sys.argv[1:] for path, mode in sorted(expected_modes(out).items())
            if mode_of(path) != mode]
for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
