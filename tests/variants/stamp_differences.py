"""Checks where two stamped checkers differ: only in the gate's immediates
and the rule's twelve constants.

usage: stamp_differences.py FIRST_FILE CMP_LIST FIRST_ANSWER SECOND_ANSWER
  CMP_LIST: the output of cmp -l FIRST_FILE SECOND_FILE
"""
import sys


def rule_constants(data):
    """The rule block's start and the byte ranges of its constants.

    The rule: DW_CFA_val_expression (0x16), r12, a block of 155 bytes
    (ULEB128 9b 01): per group constu X, constu Y, xor, constu Z, breg 0,
    plus, xor, and a plus between groups.  Each constant is 0x10 (constu)
    and ten ULEB128 bytes."""
    lead = bytes.fromhex("160c9b01")
    if data.count(lead) != 1:
        sys.exit(f"FAIL the rule's lead bytes stand {data.count(lead)} times in the file")
    block_start = data.index(lead) + len(lead)
    block = data[block_start:block_start + 155]
    constants, at = [], 0
    while at < len(block):
        op = block[at]
        if op == 0x10:
            constants.append(range(block_start + at + 1, block_start + at + 11))
            at += 11
        elif 0x70 <= op <= 0x8f:  # breg0..breg31 and its SLEB128 offset 0
            at += 2
        else:
            at += 1
    if len(constants) != 12 or at != 155:
        sys.exit(f"FAIL the rule block parses into {len(constants)} constants over {at} bytes")
    return block_start, constants


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.split("\n\n")[1])
    data = open(sys.argv[1], "rb").read()
    offsets = [int(line.split()[0]) - 1 for line in open(sys.argv[2])]
    first, second = sys.argv[3], sys.argv[4]
    block_start, constants = rule_constants(data)
    failures = []
    constant_bytes = {o for c in constants for o in c}
    in_rule = [o for o in offsets if block_start <= o < block_start + 155]
    outside = [o for o in offsets if not block_start <= o < block_start + 155]
    if not set(in_rule) <= constant_bytes:
        failures.append(f"rule bytes other than constants differ: {sorted(set(in_rule) - constant_bytes)}")
    if any(not set(c) & set(in_rule) for c in constants):
        failures.append("a constant is the same in both files")
    # The gate: one immediate for each lead and tail position the answers differ in.
    gate_positions = list(range(0, 5)) + list(range(37, 42))
    expected_gate = sum(first[p] != second[p] for p in gate_positions)
    if len(outside) != expected_gate or (outside and max(outside) - min(outside) >= 128):
        failures.append(f"outside the rule {len(outside)} bytes differ (expected {expected_gate} gate immediates "
                        f"within 128 bytes): {[hex(o) for o in outside]}")
    for f in failures:
        print("FAIL", f)
    if not failures:
        print(f"ok   two stamped files differ in {expected_gate} gate immediates within "
              f"{max(outside) - min(outside) + 1} bytes and in the rule's 12 constants, nowhere else")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
