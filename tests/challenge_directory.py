"""The challenge directory tells the truth about its build.

usage: challenge_directory.py CHALLENGE_DIR ANSWER_FILE

Its flag, read back with a real YAML parser, is the configured answer byte
for byte; it passes ctfcli's lint rules (required fields, every listed file
and the solution document exist, no listed file holds the flag's lead in its
printable strings); its description says which accepted token is the flag
and names nothing of the mechanism; nothing but challenge.yml and the
writeup holds a trace of the answer; the archive is reproducible and
unpacks to a checker that accepts the answer; the health check works when
run from the directory.
"""
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile

import yaml

challenge, answer_file = sys.argv[1], sys.argv[2]
answer = open(answer_file, "rb").read()
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def traces(data):
    """Which pieces of the answer a file's bytes hold."""
    found = []
    pieces = {"lead": answer[:5], "tail": answer[37:]}
    for w in range(4):
        pieces[f"body word {w + 1}"] = answer[5 + 8 * w : 13 + 8 * w]
    for i in range(len(answer) - 5):
        pieces[f"the run at {i}"] = answer[i : i + 6]
    return [name for name, piece in pieces.items() if piece in data]


with open(os.path.join(challenge, "challenge.yml"), "rb") as f:
    described = yaml.safe_load(f)

check(described.get("flags") == [answer.decode("ascii")], f"flags: {described.get('flags')!r}")
for field in ("name", "author", "category", "description", "attribution", "value"):
    check(described.get(field) not in (None, ""), f"the field {field} is missing")

# The checker accepts more than the flag (terms that cancel), so the text
# players read must say which accepted token is the flag, without naming the
# mechanism.
description = " ".join(str(described.get("description", "")).split())
for phrase in ("accepts more than one token", "ends at its closing brace",
               "each word of the body passes its own part of the check"):
    check(phrase in description, f"the description does not say which accepted token is the flag: {phrase!r}")
for word in ("dwarf", "unwind", "r12"):
    check(word not in description.lower(), f"the description names {word!r}")

files = described.get("files") or []
check(sorted(files) == ["SHA256SUMS", "checker", "checker.tar.gz"], f"files: {files}")
for name in files:
    check(os.path.isfile(os.path.join(challenge, name)), f"files: {name} does not exist")
solution = described.get("solution") or {}
check(isinstance(solution, dict) and solution.get("state") == "hidden", f"solution: {solution!r}")
solution_path = solution.get("path", "") if isinstance(solution, dict) else ""
check(os.path.isfile(os.path.join(challenge, solution_path)), f"solution: {solution_path} does not exist")
check(solution_path not in files, "the writeup is one of the player's files")
check(answer in open(os.path.join(challenge, solution_path), "rb").read(), "the writeup lacks the answer")

# ctfcli's lint: the flag's lead in the printable strings of a listed file.
lead = answer[:5]
for name in files:
    data = open(os.path.join(challenge, name), "rb").read()
    strings = re.findall(rb"[\x20-\x7e\t]{4,}", data)
    check(not any(lead in s for s in strings), f"{name}: its strings hold the flag's lead")

# No trace anywhere a player could look: the listed files, the archive's
# contents, and everything else in the folder but challenge.yml and the writeup.
for root, _, names in os.walk(challenge):
    for name in names:
        path = os.path.join(root, name)
        relative = os.path.relpath(path, challenge)
        if relative in ("challenge.yml", solution_path):
            continue
        found = traces(open(path, "rb").read())
        check(not found, f"{relative} holds {', '.join(found[:3])}")

checker = open(os.path.join(challenge, "checker"), "rb").read()
with tarfile.open(os.path.join(challenge, "checker.tar.gz")) as archive:
    members = archive.getmembers()
    check([m.name for m in members] == ["checker"], f"archive members: {[m.name for m in members]}")
    member = members[0]
    check(member.mode == 0o755 and member.isfile(), f"archive mode {oct(member.mode)}")
    check((member.uid, member.gid, member.uname, member.gname) == (0, 0, "", ""),
          f"archive owner {member.uid}:{member.gid} {member.uname}:{member.gname}")
    check(member.mtime == int(os.environ.get("SOURCE_DATE_EPOCH", "0")), f"archive mtime {member.mtime}")
    check(archive.extractfile(member).read() == checker, "the archive's checker is not the checker")
    with tempfile.TemporaryDirectory() as scratch:
        archive.extractall(scratch)
        unpacked = os.path.join(scratch, "checker")
        check(os.access(unpacked, os.X_OK), "the unpacked checker cannot be run")
        run = subprocess.run([unpacked], input=answer + b"\n", capture_output=True)
        check(run.stdout == answer + b"\nyes \n1", f"the unpacked checker says {run.stdout[-8:]!r}")
gzip_header = open(os.path.join(challenge, "checker.tar.gz"), "rb").read(10)
check(gzip_header[3] & 0x08 == 0 and gzip_header[4:8] == b"\0\0\0\0", "the gzip header holds a name or a time")

sums = open(os.path.join(challenge, "SHA256SUMS")).read().split("\n")
for name in ("checker", "checker.tar.gz"):
    digest = hashlib.sha256(open(os.path.join(challenge, name), "rb").read()).hexdigest()
    check(f"{digest}  {name}" in sums, f"SHA256SUMS does not hold {name}'s digest")

# ctfcli runs the health check from the challenge's folder.
run = subprocess.run(["./healthcheck.sh", "--connection-info", "nc localhost 1337"],
                     cwd=challenge, capture_output=True, text=True)
check(run.returncode == 0, f"the health check from the folder: {run.stderr.strip()}")

for failure in failures:
    print("FAIL", failure)
if not failures:
    print(f"{challenge}: flag, files, archive, writeup and health check hold")
sys.exit(1 if failures else 0)
