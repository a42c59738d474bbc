"""Damaged copies of a checker, for the refusals the variants tests check.

usage: damaged_checker.py DAMAGE IN OUT
       damaged_checker.py mixed-constants IN OTHER OUT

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
swapped-terms: the rule's first two terms (groups) change places; the sum
  is the same, so it accepts what it did, but its operations are no longer
  those of a verdict rule.
merged-constants: the first group's X and Y made one constant, X xor Y,
  padded with DW_OP_nop, and the group's second xor a nop: it accepts what
  it did, with ten of its twelve constants left.
broken-uleb: the going-on bit of a middle byte of two constants (X2, Y3)
  cleared: ten constants are left whole.
flipped-code-byte, note-changed: one byte of .text, or the last byte of
  the first note section, flipped.
section-headers-rewritten: every section header's alignment set to 1.
bytes-appended: sixteen bytes after the end.
mixed-constants: the last two groups' six constants taken from OTHER, a
  checker of the same layout: six constants of each.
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


# The rule's block: per group constu X, constu Y, constu Z (each ten ULEB128
# bytes), breg, offset, plus, xor, xor; then three plus.
GROUP_SIZE = 3 * 11 + 5
NOP, XOR = 0x96, 0x27


def rule_block(data, path):
    # DW_CFA_val_expression r12, a block of 155 bytes, then constu X1.
    lead = bytes.fromhex("160c9b0110")
    if data.count(lead) != 1:
        sys.exit(f"{path}: the rule's lead bytes stand {data.count(lead)} times in the file")
    return data.index(lead) + len(lead) - 1


def constant_at(data, block, group, which):
    return block + GROUP_SIZE * group + 11 * which + 1


def changed_constant(data, path):
    data[constant_at(data, rule_block(data, path), 0, 0)] ^= 1


def swapped_terms(data, path):
    block = rule_block(data, path)
    first, second = data[block:block + GROUP_SIZE], data[block + GROUP_SIZE:block + 2 * GROUP_SIZE]
    data[block:block + 2 * GROUP_SIZE] = second + first


def uleb128(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7f, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def read_uleb128(data, at):
    value = shift = 0
    while True:
        value |= (data[at] & 0x7f) << shift
        shift += 7
        if not data[at] & 0x80:
            return value
        at += 1


def merged_constants(data, path):
    block = rule_block(data, path)
    x, y = (read_uleb128(data, constant_at(data, block, 0, which)) for which in (0, 1))
    merged = bytes([0x10]) + uleb128(x ^ y)
    data[block:block + 22] = merged + bytes([NOP]) * (22 - len(merged))
    assert data[block + GROUP_SIZE - 1] == XOR
    data[block + GROUP_SIZE - 1] = NOP


def broken_uleb(data, path):
    block = rule_block(data, path)
    for group, which in ((1, 0), (2, 1)):
        data[constant_at(data, block, group, which) + 4] &= 0x7f


def mixed_constants(data, path, other):
    block, theirs = rule_block(data, path), rule_block(other, "OTHER")
    for group in (2, 3):
        for which in range(3):
            at, their_at = constant_at(data, block, group, which), constant_at(other, theirs, group, which)
            data[at:at + 10] = other[their_at:their_at + 10]


def sections(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
    names = struct.unpack_from("<IIQQQQ", data, shoff + shstrndx * shentsize)[4]
    for i in range(shnum):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        yield i, data[names + name:data.index(b"\0", names + name)].decode(), offset, size, shoff + i * shentsize


def flipped_code_byte(data, path):
    offset = next(offset for _, name, offset, _, _ in sections(data) if name == ".text")
    data[offset] ^= 0x01


def note_changed(data, path):
    offset, size = next((offset, size) for _, name, offset, size, _ in sections(data) if name.startswith(".note"))
    data[offset + size - 1] ^= 0x01


def section_headers_rewritten(data, path):
    for i, _, _, _, header in list(sections(data)):
        if i:
            struct.pack_into("<Q", data, header + 0x30, 1)  # sh_addralign


def main():
    damages = {
        "without-section-headers": lambda data, path: without_section_headers(data),
        "without-landing-pads": without_landing_pads,
        "without-its-yes": without_its_yes,
        "changed-constant": changed_constant,
        "swapped-terms": swapped_terms,
        "merged-constants": merged_constants,
        "broken-uleb": broken_uleb,
        "flipped-code-byte": flipped_code_byte,
        "note-changed": note_changed,
        "section-headers-rewritten": section_headers_rewritten,
        "bytes-appended": lambda data, path: data.extend(b"appended bytes.\n"),
    }
    if len(sys.argv) == 5 and sys.argv[1] == "mixed-constants":
        damage, source, other, target = sys.argv[1:]
        data = bytearray(open(source, "rb").read())
        mixed_constants(data, source, open(other, "rb").read())
    elif len(sys.argv) == 4 and sys.argv[1] in damages:
        damage, source, target = sys.argv[1:]
        data = bytearray(open(source, "rb").read())
        damages[damage](data, source)
    else:
        sys.exit(__doc__.split("\n\n")[1])
    open(target, "wb").write(data)
    os.chmod(target, 0o755)


if __name__ == "__main__":
    main()
