"""bench-from-key: what variants answers from the key and a platform's
records alone costs.  `variants submission` of a wrong flag that every
identity's gate lets through (so that each identity is derived), with
SIZES identities in each of 3 challenges: the wall-clock time (median of
21 runs) and, where valgrind is found, the instructions (callgrind, the
figure that repeats) at each size, and what each added identity costs;
then `variants trace --key --records` of a changed copy of one identity's
file among the largest records.  Fails when a goal is missed.

usage: from_key.py VARIANTS WORK SIZES...
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

variants, work = sys.argv[1:3]
sizes = [int(size) for size in sys.argv[3:]]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
os.chdir(work)
# One lead and one tail for all three: a token of their form passes every gate.
patterns = {
    "c1": "bnch{????????????_fixed_part_one_____20??}",
    "c2": "bnch{????????????_fixed_part_two_____20??}",
    "c3": "bnch{????????????_fixed_part_three___20??}",
}
wrong = "bnch{AAAAAAAAAAAA_fixed_part_one_____2012}"
runs = 21
valgrind = shutil.which("valgrind")
subprocess.run([variants, "new-key", "key"], check=True, stdout=subprocess.DEVNULL)


def records(size, digests=None):
    return {"challenges": [{"name": name, "pattern": pattern,
                            "identities": [dict({"identity": f"ctfd:{name}:t{n}"}, **(digests or {}).get(
                                f"ctfd:{name}:t{n}", {})) for n in range(1, size + 1)]}
                           for name, pattern in patterns.items()]}


def wall_seconds(command, stdin_bytes=None, stdin_path=None):
    """Median wall-clock seconds of the command over the runs."""
    times = []
    for _ in range(runs):
        source = open(stdin_path, "rb") if stdin_path else None
        start = time.perf_counter()
        done = subprocess.run(command, input=stdin_bytes, stdin=source, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        if source:
            source.close()
        if done.returncode not in (0, 3):
            sys.exit(f"bench-from-key: {' '.join(command)} failed with status {done.returncode}")
    return statistics.median(times)


def instructions(command, stdin_bytes):
    """Instructions callgrind counts for one run, or None without valgrind."""
    if not valgrind:
        return None
    done = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
                          input=stdin_bytes, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    for line in done.stderr.decode().splitlines():
        if "Collected :" in line:
            return int(line.split("Collected :")[1])
    return None


def counted(n):
    return "-" if n is None else f"{n / 1e6:.2f} M instructions"


print(f"variants submission of a wrong flag every identity's gate lets through, {len(patterns)} challenges:")
submission = [variants, "submission", "--key", "key"]
measured = {}
for size in sizes:
    document = records(size)
    document.update(submission=wrong, submitter={"challenge": "c1", "identity": "ctfd:c1:t1"})
    given = json.dumps(document).encode()
    measured[size] = (wall_seconds(submission, given), instructions(submission, given))
    total = size * len(patterns)
    print(f"  {size:,} identities in each ({total:,} in all): {measured[size][0] * 1000:.2f} ms, "
          f"{counted(measured[size][1])}")
low, high = min(sizes), max(sizes)
added = (high - low) * len(patterns)
per_identity = (measured[high][0] - measured[low][0]) / added
per_identity_instructions = None if measured[high][1] is None else (measured[high][1] - measured[low][1]) / added
print(f"each added identity: {per_identity * 1e6:.3f} us (goal <= 1 us)" +
      ("" if per_identity_instructions is None else f", {per_identity_instructions:,.0f} instructions"))

# A correct submission derives the submitter's answer alone.
answer = subprocess.run([variants, "team", "--key", "key", "--pattern", patterns["c1"], "--identity", "ctfd:c1:t1"],
                        check=True, capture_output=True, text=True).stdout.strip()
document = records(high)
document.update(submission=answer, submitter={"challenge": "c1", "identity": "ctfd:c1:t1"})
correct = wall_seconds(submission, json.dumps(document).encode())
print(f"a correct submission among {high * len(patterns):,} identities: {correct * 1000:.2f} ms")

# trace from the key: one identity's file, a byte of it changed, found by
# its constants among every challenge's identities and made again in memory.
identity = f"ctfd:c2:t{high // 2 + 1}"
made = subprocess.run([variants, "team", "--key", "key", "--pattern", patterns["c2"], "--identity", identity,
                       "--out", "made"], check=True, capture_output=True, text=True).stdout
with open("records.json", "w") as f:
    json.dump(records(high, {identity: {k: v for k, v in json.loads(made).items() if k != "identity"}}), f)
copy = bytearray(open("made/checker", "rb").read())
copy[len(copy) // 2] ^= 1
open("changed", "wb").write(copy)
trace = [variants, "trace", "--json", "--key", "key", "--records", "records.json", "changed"]
said = json.loads(subprocess.run(trace, capture_output=True, text=True).stdout)
if said.get("team") != identity:
    sys.exit(f"bench-from-key: trace named {said}, not {identity}")
traced = wall_seconds(trace)
print(f"variants trace --key --records of a changed copy among {high * len(patterns):,} identities: "
      f"{traced:.3f} s (goal < 1 s), {counted(instructions(trace, None))}")
shutil.rmtree(work, ignore_errors=True)
sys.exit(0 if per_identity <= 1e-6 and traced < 1 else 1)
