"""Damaged copies of a checker, for the refusals the variants tests check.

usage: damaged_checker.py without-section-headers|without-landing-pads|without-its-yes|changed-constant IN OUT

without-section-headers: the ELF header names no section headers (e_shoff,
  e_shnum and e_shstrndx zero), as some strippers leave one.
without-landing-pads: the .gcc_except_table, where main's catch lies, is all
  zeros (an empty call-site table), so the thrown verdict finds no handler
  and the run time calls terminate at the throw.  The call frames are left
  whole, so the solver still reads it; only running it shows the fault.
without-its-yes: the "yes " it prints for a right answer reads "yep ": it
  runs and ends well on every input and the solver reads it, but it never
  says yes.
changed-constant: the rule's first constant (X of its first group) has its
  lowest bit flipped, its ULEB128 form kept ten bytes: a copy whose rule is
  one constant off its team's, and so accepts another body.
"""
import os
import struct
import sys


def without_section_headers(data):
    struct.pack_into("<Q", data, 0x28, 0)      # e_shoff
    struct.pack_into("<HH", data, 0x3c, 0, 0)  # e_shnum, e_shstrndx


def without_landing_pads(data, path):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)

    def section(i):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        return name, offset, size

    names = section(shstrndx)[1]
    found = [(offset, size) for name, offset, size in map(section, range(shnum))
             if data[names + name:data.index(b"\0", names + name)] == b".gcc_except_table"]
    if len(found) != 1 or found[0][1] == 0:
        sys.exit(f"{path}: {len(found)} sections .gcc_except_table")
    offset, size = found[0]
    data[offset:offset + size] = bytes(size)


def without_its_yes(data, path):
    word = b"yes \0"
    if data.count(word) != 1:
        sys.exit(f"{path}: {data.count(word)} strings 'yes '")
    offset = data.index(word)
    data[offset:offset + len(word)] = b"yep \0"


def changed_constant(data, path):
    # DW_CFA_val_expression r12, a block of 155 bytes, then constu X1.
    lead = bytes.fromhex("160c9b0110")
    if data.count(lead) != 1:
        sys.exit(f"{path}: the rule's lead bytes stand {data.count(lead)} times in the file")
    data[data.index(lead) + len(lead)] ^= 1


def main():
    damages = {
        "without-section-headers": lambda data, path: without_section_headers(data),
        "without-landing-pads": without_landing_pads,
        "without-its-yes": without_its_yes,
        "changed-constant": changed_constant,
    }
    if len(sys.argv) != 4 or sys.argv[1] not in damages:
        sys.exit(__doc__.split("\n\n")[1])
    damage, source, target = sys.argv[1:]
    data = bytearray(open(source, "rb").read())
    damages[damage](data, source)
    open(target, "wb").write(data)
    os.chmod(target, 0o755)


if __name__ == "__main__":
    main()
