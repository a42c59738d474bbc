"""The rule seed variants stamp gives an answer by itself, and one a bit away.

usage: stamp_seed.py ANSWER    (prints SEED NEAR)

The seed is the first eight bytes, little-endian, of SHA-256 over the label
and the answer; NEAR differs from it in the lowest bit.
"""
import hashlib
import sys

if len(sys.argv) != 2:
    sys.exit(__doc__.split("\n\n")[1])
digest = hashlib.sha256(b"unwound-verdict stamped rule seed\0" + sys.argv[1].encode()).digest()
seed = int.from_bytes(digest[:8], "little")
print(seed, seed ^ 1)
