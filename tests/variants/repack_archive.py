"""Packs one file into a .tar.gz with Python's tarfile: other bytes than
variants writes, for the tests that trace such an archive.

usage: repack_archive.py FILE ENTRY_NAME OUT
"""
import sys
import tarfile

if len(sys.argv) != 4:
    sys.exit(__doc__.split("\n\n")[1])
with tarfile.open(sys.argv[3], "w:gz") as archive:
    archive.add(sys.argv[1], arcname=sys.argv[2])
