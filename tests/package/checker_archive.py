"""Checks a checker.tar.gz as variants writes it.

usage: checker_archive.py ARCHIVE [--checker FILE] [--epoch SECONDS]

The archive holds one entry, a regular file named checker with mode 0755.
--checker: that entry holds FILE's bytes.
--epoch: the gzip member names no file and no time, and the entry's owner
  is 0 with no names and its mtime is SECONDS (SOURCE_DATE_EPOCH).
Says what is wrong and exits 1 otherwise.
"""
import argparse
import sys
import tarfile


def problems(path, checker, epoch):
    with tarfile.open(path, "r:gz") as archive:
        members = archive.getmembers()
        if [m.name for m in members] != ["checker"]:
            yield f"entries {[m.name for m in members]}"
            return
        member = members[0]
        if not member.isfile() or member.mode != 0o755:
            yield f"the entry is no regular file of mode 0755: mode {member.mode:o}"
        if checker is not None and archive.extractfile(member).read() != open(checker, "rb").read():
            yield f"the entry is not {checker}"
        if epoch is not None:
            header = open(path, "rb").read(10)
            # No name and no time in the gzip member: the same bytes on every run.
            if header[3] & 0x08 or header[4:8] != bytes(4):
                yield f"the gzip header names a file or a time: {header.hex()}"
            fields = (member.uid, member.gid, member.uname, member.gname, member.mtime)
            if fields != (0, 0, "", "", epoch):
                yield f"owner and time {fields}, expected {(0, 0, '', '', epoch)}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--checker")
    parser.add_argument("--epoch", type=int)
    args = parser.parse_args()
    found = list(problems(args.archive, args.checker, args.epoch))
    for problem in found:
        print(f"{args.archive}: {problem}")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
