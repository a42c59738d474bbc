"""Checks the small set variants_end_to_end.sh builds, one behaviour at a time.

usage: small_set_check.py OUT KEYFILE teams|csv|key

teams: the six teams in order, OUT holding their folders and the manifests;
  every folder safe as a path and holding the checker and its archive, whose
  hashes the manifest lists; each archive the checker, mode 0755, owner 0,
  time 0; each checker accepts its team's answer and not the next team's.
csv: a spreadsheet would not run a team's name as a formula, and the CSV
  lists the answers the JSON does.
key: the key, in any encoding a careless writer might use, is in no file of
  OUT and in no file inside any archive.
Prints "FAIL ..." for each fault, or one "ok" line, and exits 1 on a fault.
"""
import base64
import csv
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

TEAMS = ["Alpha", "../x", "; rm -rf ~", "Ünïcødé 🏁", "/etc", '=HYPERLINK("x")']


def check_teams(out, teams):
    names = [t["team"] for t in teams]
    if names != TEAMS:
        yield f"teams {names}"
    if sorted(os.listdir(out)) != sorted([t["folder"] for t in teams] + ["SHA256SUMS", "manifest.csv", "manifest.json"]):
        yield f"OUT holds {sorted(os.listdir(out))}"
    if len({t["answer"] for t in teams}) != len(teams):
        yield "two teams share an answer"
    if len({t["checker_sha256"] for t in teams} | {t["archive_sha256"] for t in teams}) != 2 * len(teams):
        yield "two files are the same"
    for i, t in enumerate(teams):
        folder = t["folder"]
        if "/" in folder or folder.startswith(".") or not folder.isascii() or " " in folder:
            yield f"folder {folder!r} of {t['team']!r}"
        if sorted(os.listdir(os.path.join(out, folder))) != ["checker", "checker.tar.gz"]:
            yield f"{folder} holds {os.listdir(os.path.join(out, folder))}"
        checker = os.path.join(out, folder, "checker")
        data = open(checker, "rb").read()
        if hashlib.sha256(data).hexdigest() != t["checker_sha256"]:
            yield f"{folder}: checker_sha256"
        if hashlib.sha256(open(checker + ".tar.gz", "rb").read()).hexdigest() != t["archive_sha256"]:
            yield f"{folder}: archive_sha256"
        with tarfile.open(checker + ".tar.gz") as archive:
            member = archive.getmember("checker")
            if (member.mode != 0o755 or member.uid or member.gid or member.mtime
                    or archive.extractfile(member).read() != data):
                yield f"{folder}: the archive"
        answer = t["answer"].encode()
        run = subprocess.run([checker], input=answer + b"\n", capture_output=True)
        if run.stdout != answer + b"\nyes \n1":
            yield f"{folder}: does not accept its answer"
        other = teams[(i + 1) % len(teams)]["answer"].encode()
        if b"yes" in subprocess.run([checker], input=other + b"\n", capture_output=True).stdout:
            yield f"{folder}: accepts another team's answer"


def check_csv(out, teams):
    # A spreadsheet must not run a team's name as a formula; the JSON keeps it.
    rows = list(csv.DictReader(io.StringIO(open(os.path.join(out, "manifest.csv"), newline="").read())))
    cells = {row["folder"]: row["team"] for row in rows}
    if cells.get("7-hyperlink-x") != "'=HYPERLINK(\"x\")" or cells.get("1-alpha") != "Alpha":
        yield f"manifest.csv team cells {cells}"
    if [row["answer"] for row in rows] != [t["answer"] for t in teams]:
        yield "manifest.csv and manifest.json list other answers"


def check_key(out, teams, key):
    encodings = {
        "raw": key,
        "hex": key.hex().encode(),
        "HEX": key.hex().upper().encode(),
        "base64": base64.b64encode(key).rstrip(b"="),
        "urlsafe base64": base64.urlsafe_b64encode(key).rstrip(b"="),
    }

    def search(name, data):
        for encoding, text in encodings.items():
            if text in data:
                yield f"{name} holds the key ({encoding})"

    searched = 0
    for root, _, files in os.walk(out):
        for name in files:
            path = os.path.join(root, name)
            yield from search(path, open(path, "rb").read())
            searched += 1
            if name.endswith(".tar.gz"):
                with tarfile.open(path) as archive:
                    for member in archive.getmembers():
                        yield from search(f"{path}:{member.name}", archive.extractfile(member).read())
    if searched != 3 + 2 * len(teams):
        yield f"searched {searched} files"


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("teams", "csv", "key"):
        sys.exit(__doc__.split("\n\n")[1])
    out, key, what = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3]
    teams = json.load(open(os.path.join(out, "manifest.json")))["teams"]
    checks = {
        "teams": (lambda: check_teams(out, teams),
                  "six teams: folders, files, hashes, archives, each accepts its answer alone"),
        "csv": (lambda: check_csv(out, teams), "manifest.csv: no cell a formula, the JSON's answers"),
        "key": (lambda: check_key(out, teams, key), "no key anywhere in any encoding, in any file or archive entry"),
    }
    check, summary = checks[what]
    failures = list(check())
    for failure in failures:
        print("FAIL", failure)
    if not failures:
        print("ok  ", summary)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
