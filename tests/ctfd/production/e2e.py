#!/usr/bin/python3
"""The plugin end to end over HTTP on the production shape that shape.sh
started in RUN (two CTFd servers sharing MariaDB, Redis, uploads, secret,
key and data folder): players register, make and join teams, open the
challenge, download, solve and submit; concurrent first downloads of one
team on both servers; a restart of both servers; the admin's leaks and
trace through the JSON API; CTFd's export and import; and, with --shot, a
screenshot of the challenge's modal in headless Chromium.

usage: e2e.py --run RUN --shape shape.sh --solve SOLVE --challenge YML [--plain FILE] [--shot]
Prints one line per check and exits 1 when any failed."""
import argparse
import base64
import gzip
import hashlib
import html
import io
import json
import lzma
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.request
import zipfile

import requests
import yaml

NEAR_MISS = "Your file accepts this input, but it is not the flag"
PASSWORD = "PlayerPass123"

p = argparse.ArgumentParser()
p.add_argument("--run", required=True)
p.add_argument("--shape", required=True)
p.add_argument("--solve", required=True)
p.add_argument("--challenge", required=True, help="the built ctfcli folder's challenge.yml: its pattern is used")
p.add_argument("--plain", help="a checker no account was given (traced: no one's)")
p.add_argument("--shot", action="store_true")
p.add_argument("--shots", help="with --shot: the documents' folder of screenshots (docs/images), checked or, "
                               "with REFRESH_SCREENSHOTS=1, written")
args = p.parse_args()
PATTERN = yaml.safe_load(open(args.challenge))["extra"]["pattern"]

env = dict(line.split("=", 1) for line in open(os.path.join(args.run, "shape.env")).read().splitlines() if "=" in line)
RUN, MODE = env["RUN"], env["MODE"]
A, B = env["URL_A"], env["URL_B"]
TEAMS = MODE == "teams"
TOKEN = open(os.path.join(RUN, "admin_token")).read().strip()
fails = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what, flush=True)
    if not cond:
        fails.append(what)
    return cond


def must(cond, what):
    """A check the rest of the run cannot go on without."""
    if not check(cond, what):
        raise SystemExit(f"{len(fails)} checks failed; stopped at: {what}")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sql(query):
    """Rows of a fixed query, as the database's administrator over its
    socket (on its standard input: an argument holds 128 KiB at most)."""
    command = ["mariadb", "--no-defaults", "-S", env["SOCK"], "-u", env["DB_ADMIN"], "-N", "-B", "-r", "ctfd"]
    out = subprocess.run(command, input=query, capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def stamps(identity):
    """How many times variants stamped IDENTITY's file (shape.sh's wrapper counts)."""
    with open(os.path.join(RUN, "variants", "calls")) as f:
        return sum(1 for line in f if line.split() == ["team", identity, "out"])


def shape(verb):
    subprocess.run(["bash", args.shape, verb, RUN], check=True, stdout=subprocess.DEVNULL)


def ctfd_python(code, *argv):
    """CODE in an app context of server A's own CTFd, with the shared config."""
    cfg = open(os.path.join(RUN, "ctfd.env")).read().split()
    e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.path.join(RUN, "a"), "LANG": "C.UTF-8",
         "PYTHONPATH": f"{env['CTFD_T']}/pylib:{RUN}/a/ctfd", "LOG_FOLDER": os.path.join(RUN, "a", "logs")}
    e.update(line.split("=", 1) for line in cfg)
    prog = "from CTFd import create_app\napp = create_app()\nwith app.app_context():\n" + \
        "".join("    " + line + "\n" for line in code.strip().splitlines())
    return subprocess.run(["/usr/bin/python3", "-c", prog, *argv], cwd=os.path.join(RUN, "a", "ctfd"), env=e,
                          capture_output=True, text=True, timeout=300)


# ---------------------------------------------------------------- the admin

admin = requests.Session()
# CTFd reads an access token only on a JSON request: every request says so.
admin.headers.update({"Authorization": "Token " + TOKEN, "Content-Type": "application/json"})


def admin_get(base, path):
    r = admin.get(base + path)
    return r.status_code, (r.json() if r.headers.get("Content-Type", "").startswith("application/json") else None)


# ---------------------------------------------------------------- a player

class Player:
    def __init__(self, name, base):
        self.name, self.base = name, base
        self.s = requests.Session()
        self.csrf = None

    def form(self, path, **fields):
        r = self.s.get(self.base + path)
        m = re.search(r'name="nonce"[^>]*value="([0-9a-f]+)"', r.text)
        must(r.status_code == 200 and m, f"{self.name}: GET {path} has a form nonce")
        fields["nonce"] = m.group(1)
        return self.s.post(self.base + path, data=fields, allow_redirects=False)

    def refresh_csrf(self):
        r = self.s.get(self.base + "/challenges")
        m = re.search(r"csrfNonce': \"([0-9a-f]{64})\"", r.text)
        must(r.status_code == 200 and m, f"{self.name}: GET /challenges on {self.base} as a logged-in player")
        self.csrf = m.group(1)

    def register(self):
        r = self.form("/register", name=self.name, email=self.name + "@example.com", password=PASSWORD)
        must(r.status_code == 302, f"{self.name}: registered on {self.base} -> {r.status_code}")

    def login(self):
        self.s.cookies.clear()
        r = self.form("/login", name=self.name, password=PASSWORD)
        must(r.status_code == 302, f"{self.name}: logged in on {self.base} -> {r.status_code}")
        self.refresh_csrf()

    def new_team(self, team):
        r = self.form("/teams/new", name=team, password="TeamPass" + team)
        must(r.status_code == 302, f"{self.name}: made team {team} on {self.base} -> {r.status_code}")

    def join_team(self, team):
        r = self.form("/teams/join", name=team, password="TeamPass" + team)
        must(r.status_code == 302, f"{self.name}: joined team {team} on {self.base} -> {r.status_code}")

    def me(self):
        return self.s.get(self.base + "/api/v1/users/me").json()["data"]

    def challenge(self, cid, base=None):
        r = self.s.get((base or self.base) + f"/api/v1/challenges/{cid}")
        return r.json()["data"]

    def download(self, url, base=None):
        return self.s.get((base or self.base) + url)

    def submit(self, cid, text, base=None):
        if self.csrf is None:
            self.refresh_csrf()
        r = self.s.post((base or self.base) + "/api/v1/challenges/attempt", json={"challenge_id": cid, "submission": text},
                        headers={"CSRF-Token": self.csrf})
        try:
            return r.json()["data"]
        except (ValueError, KeyError):
            return {"status": f"HTTP {r.status_code}", "message": r.text[:200]}


def unpack(archive, folder):
    """The checker of a checker.tar.gz, unpacked into FOLDER."""
    os.makedirs(folder, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(archive)) as t:
        members = t.getmembers()
        must(len(members) == 1 and members[0].name == "checker" and members[0].mode & 0o111,
             f"the archive holds one entry, checker, with its run bit: {[m.name for m in members]}")
        data = t.extractfile(members[0]).read()
    path = os.path.join(folder, "checker")
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)
    return path, data


def solve(checker, *flags):
    done = subprocess.run([args.solve, *flags, checker], capture_output=True, text=True, timeout=120)
    must(done.returncode == 0, f"solve {' '.join(flags)} on {checker}: exit {done.returncode} {done.stderr.strip()}")
    return done.stdout.rstrip("\n")


# ================================================================ the run

print(f"== {MODE} mode: A {A}, B {B}", flush=True)
body = {"name": "Unwound Verdict", "category": "reversing", "description": "Find the token your checker accepts.",
        "value": 500, "state": "visible", "type": "unwound_verdict", "pattern": PATTERN}
r = admin.post(A + "/api/v1/challenges", json=body)
must(r.status_code == 200 and r.json()["success"], f"the admin makes the unwound_verdict challenge on A -> {r.status_code}")
CID = r.json()["data"]["id"]
DOWNLOAD = f"/plugins/unwound_verdict/download/{CID}"

# Players, alternately on A and B; in team mode red has two members.
alice, bob, carol, dave, erin = (Player(n, b) for n, b in
                                 (("alice", A), ("bob", B), ("carol", B), ("dave", A), ("erin", B)))
players = [alice, bob, carol, dave, erin]
for pl in players:
    pl.register()
if TEAMS:
    alice.new_team("red")
    bob.join_team("red")
    carol.new_team("blue")
    dave.new_team("green")
    erin.new_team("gold")


def identity_of(pl):
    me = pl.me()
    return f"ctfd:c{CID}:t{me['team_id']}" if TEAMS else f"ctfd:c{CID}:u{me['id']}"


ident = {pl.name: identity_of(pl) for pl in players}
print("      identities: " + json.dumps(ident))
check(len(set(ident.values())) == (4 if TEAMS else 5), "one identity per team (per user in user mode), from ids")
if TEAMS:
    check(ident["alice"] == ident["bob"], "alice and bob, one team, share one identity")

# ---------------------------------------------------------------- open, download
for pl in players:
    pl.refresh_csrf()
    listed = [c["name"] for c in pl.s.get(pl.base + "/api/v1/challenges").json()["data"]]
    check(listed == ["Unwound Verdict"], f"{pl.name} lists the challenge on {pl.base}")
c = alice.challenge(CID)
check(c["files"] == [], "the challenge has no CTFd Files row: team files are the plugin's")
check(DOWNLOAD in c["view"] and "unwound-verdict-sha256" not in c["view"],
      "the view links the team's download, and shows no SHA-256 before the file exists")

r = requests.get(A + DOWNLOAD, allow_redirects=False)
check(r.status_code in (302, 403) and not r.content.startswith(b"\x1f\x8b"),
      f"a visitor not logged in gets no file -> {r.status_code}")

files = {}     # identity -> archive bytes
order = [(alice, A), (bob, B), (carol, B), (dave, A)]
for pl, base in order:
    r = pl.download(DOWNLOAD, base)
    must(r.status_code == 200, f"{pl.name} downloads their file from {base} -> {r.status_code}")
    check(r.headers.get("Content-Disposition") == 'attachment; filename="checker.tar.gz"'
          and r.headers.get("Cache-Control") == "private, no-store",
          f"{pl.name}'s download: {r.headers.get('Content-Disposition')}; Cache-Control {r.headers.get('Cache-Control')}")
    i = ident[pl.name]
    if i in files:
        check(r.content == files[i], f"{pl.name} gets the same bytes as their team-mate, from the other server")
    files[i] = r.content
check(len({sha256(b) for b in files.values()}) == len(files), f"{len(files)} identities, {len(files)} distinct files")
for pl in (alice, carol):
    v = pl.challenge(CID, B if pl.base == A else A)["view"]
    check(sha256(files[ident[pl.name]]) in v, f"once the file exists, {pl.name}'s view shows its SHA-256")
    # The view's link carries a token of the account: `wget LINK` needs no session.
    link = html.unescape(re.search(r'unwound-verdict-link" href="([^"]+)"', v).group(1))
    r = requests.get(pl.base + link, allow_redirects=False)
    check(r.status_code == 200 and r.content == files[ident[pl.name]],
          f"{pl.name}'s link, without a session, on the other server -> {r.status_code}")
r = requests.head(A + link, allow_redirects=False)
check(r.status_code == 200 and not r.content, f"a HEAD of the link answers its headers and no body -> {r.status_code}")

# Concurrent first downloads of one identity (erin's) on both servers.
N = 16   # more than the 2x4 workers: some worker gets two at once
barrier = threading.Barrier(N)
got = [None] * N


def first(k):
    base = A if k % 2 else B
    barrier.wait()
    try:
        r = erin.download(DOWNLOAD, base)
        got[k] = (r.status_code, r.content)
    except requests.RequestException as e:
        got[k] = (str(e), b"")


threads = [threading.Thread(target=first, args=(k,)) for k in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
ei = ident["erin"]
check(all(g[0] == 200 for g in got), f"{N} concurrent first downloads of one identity, half on A, half on B: {[g[0] for g in got]}")
check(len({g[1] for g in got}) == 1, "every one of them has the same bytes")
files[ei] = got[0][1]
rows = sql(f"SELECT archive_sha256, first_download IS NOT NULL FROM unwound_verdict_files WHERE identity = '{ei}'")
check(len(rows) == 1 and rows[0] == [sha256(files[ei]), "1"],
      f"one record of it in the database, with that SHA-256 and a first download time: {rows}")
safe = re.sub(r"[^A-Za-z0-9._-]", "_", ei)
folders = sorted(os.listdir(os.path.join(env["DATA"], "files")))
check(folders.count(safe) == 1 and os.listdir(os.path.join(env["DATA"], "files", safe)) == ["checker.tar.gz"],
      f"one folder of it in the shared data folder, holding only the archive served: {folders}")
rows = sql(f"SELECT pattern, key_fingerprint FROM unwound_verdict_files WHERE identity = '{ei}'")
check(rows == [[PATTERN, sql("SELECT value FROM config WHERE `key` = 'unwound_verdict_key_fingerprint'")[0][0]]],
      f"its record names the pattern and the key's fingerprint it was made under: {rows}")
on_disk = os.path.join(env["DATA"], "files", safe, "checker.tar.gz")
check(os.path.isfile(on_disk) and open(on_disk, "rb").read() == files[ei], "the file on disk is the one served")
check(os.listdir(os.path.join(env["DATA"], "tmp")) == [], "no half-made folder is left in the data folder")
check(stamps(ei) == 1, f"its file was made once, by one of the {N} requests: {stamps(ei)} stamps")
check(all(stamps(i) == 1 for i in files), f"each identity's file was made once: {[stamps(i) for i in files]}")
rows = sql("SELECT identity, archive_sha256 FROM unwound_verdict_files WHERE identity LIKE 'ctfd:c%:%' ORDER BY identity")
check({r[0]: r[1] for r in rows} == {i: sha256(b) for i, b in files.items()},
      f"one record per identity that downloaded, each with its file's SHA-256 ({len(rows)} records)")

# The admin previews as a test identity of their own; it counts no download.
r = admin.get(B + DOWNLOAD)
check(r.status_code == 200 and r.content not in files.values(), f"the admin previews a file of their own -> {r.status_code}")
rows = sql(f"SELECT first_download IS NULL FROM unwound_verdict_files WHERE identity = 'ctfd:c{CID}:admin'")
check(rows == [["1"]], f"the preview is recorded with no first download: {rows}")

# ---------------------------------------------------------------- solve and submit
work = tempfile.mkdtemp(prefix="solve-", dir=RUN)
answer, other, checker_bytes = {}, {}, {}
for i, archive in files.items():
    path, checker_bytes[i] = unpack(archive, os.path.join(work, re.sub(r"\W", "_", i)))
    answer[i] = solve(path)
    other[i] = solve(path, "--other")
    check(answer[i] != other[i], f"{i}: solve gives its answer, solve --other another accepted input")
check(len(set(answer.values())) == len(answer), "every identity has its own answer")

red, blue, green = ident["alice"], ident["carol"], ident["dave"]
d = alice.submit(CID, answer[blue], A)
check(d["status"] == "incorrect", f"alice submits carol's answer on A -> {d['status']}: {d['message']}")
d = dave.submit(CID, other[green], B)
check(d["status"] == "incorrect" and NEAR_MISS in d["message"],
      f"dave submits solve --other's input on B -> {d['status']}: {d['message']}")
d = carol.submit(CID, "  " + answer[blue] + " \n", A)
check(d["status"] == "correct", f"carol submits her own answer, wrapped in white space, on A -> {d['status']}")
d = alice.submit(CID, answer[red], B)
check(d["status"] == "correct", f"alice submits her own answer on B -> {d['status']}")

code, j = admin_get(B, "/api/v1/unwound_verdict/leaks")
must(code == 200 and j and j["success"], f"the admin reads the leaks on B with a token -> {code}")
leaks = j["data"]
print("      leaks: " + json.dumps(leaks))
leak = [x for x in leaks if x["kind"] == "leak"]
near = [x for x in leaks if x["kind"] == "near-miss"]
me_alice, me_dave = alice.me(), dave.me()
check(len(leak) == 1 and leak[0]["owner_identity"] == blue and leak[0]["submitter_identity"] == red
      and leak[0]["user_id"] == me_alice["id"] and leak[0]["ip"] == "127.0.0.1" and leak[0]["date"],
      "one leak: carol's answer, submitted by alice, with her IP and the time")
if TEAMS:
    check(len(leak) == 1 and leak[0]["owner_team_id"] == carol.me()["team_id"]
          and leak[0]["submitter_team_id"] == me_alice["team_id"], "the leak names the owner team and the submitter team")
else:
    check(len(leak) == 1 and leak[0]["owner_user_id"] == carol.me()["id"], "the leak names the owner user")
if leak:
    code, sub = admin_get(A, f"/api/v1/submissions/{leak[0]['submission_id']}")
    check(code == 200 and sub["data"]["type"] == "incorrect" and sub["data"]["user_id"] == me_alice["id"],
          f"the leak's submission id is alice's incorrect submission -> {code}")
check(len(near) == 1 and near[0]["owner_identity"] == green == near[0]["submitter_identity"]
      and near[0]["user_id"] == me_dave["id"], "one near miss, dave's own file's, recorded as a near miss and not as a leak")
check(len(leaks) == 2, f"nothing else recorded ({len(leaks)} records)")
r = requests.get(B + "/api/v1/unwound_verdict/leaks", headers={"Content-Type": "application/json"}, allow_redirects=False)
check(r.status_code in (302, 403), f"the leaks without a token -> {r.status_code}")
r = alice.s.get(B + "/api/v1/unwound_verdict/leaks", headers={"Content-Type": "application/json"}, allow_redirects=False)
check(r.status_code in (302, 403), f"the leaks with a player's session -> {r.status_code}")


# ---------------------------------------------------------------- trace
def trace(base, name, data):
    r = admin.post(base + "/api/v1/unwound_verdict/trace", json={"name": name, "file": base64.b64encode(data).decode()})
    try:
        return r.status_code, r.json()
    except ValueError:
        return r.status_code, {"text": r.text[:200]}


zbuf = io.BytesIO()
with zipfile.ZipFile(zbuf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("leaked/checker", checker_bytes[blue])
xbuf = io.BytesIO()
with tarfile.open(fileobj=xbuf, mode="w:xz") as t:
    info = tarfile.TarInfo("checker")
    info.size, info.mode = len(checker_bytes[blue]), 0o755
    t.addfile(info, io.BytesIO(checker_bytes[blue]))
for name, data, base in (("leak.zip", zbuf.getvalue(), A), ("leak.tar.xz", xbuf.getvalue(), B)):
    code, j = trace(base, name, data)
    verdict = (j.get("data") or {}) if isinstance(j, dict) else {}
    check(code == 200 and verdict.get("verdict") == "team" and verdict.get("team") == blue,
          f"the admin traces carol's checker re-packed as {name} on {base}: {code} {json.dumps(j)[:300]}")
if args.plain:
    code, j = trace(A, "checker", open(args.plain, "rb").read())
    check(code == 200 and (j.get("data") or {}).get("verdict") == "none",
          f"a checker no one was given traces to no one: {code} {json.dumps(j)[:200]}")


# ---------------------------------------------------------------- restart
def state():
    return {
        "leaks": admin_get(A, "/api/v1/unwound_verdict/leaks")[1]["data"],
        "files": sql("SELECT identity, challenge_id, team_id, user_id, checker_sha256, archive_sha256, first_download "
                     "FROM unwound_verdict_files ORDER BY identity"),
        "solves": sorted(x["name"] for x in admin_get(A, f"/api/v1/challenges/{CID}/solves")[1]["data"]),
        "pattern": admin_get(A, f"/api/v1/challenges/{CID}")[1]["data"].get("pattern"),
    }


before = state()
check(before["solves"] == (["blue", "red"] if TEAMS else ["alice", "carol"]), f"solves: {before['solves']}")
masters = [open(os.path.join(RUN, "pids", f"ctfd-{h}")).read() for h in "ab"]
shape("stop-servers")
shape("start-servers")
check([open(os.path.join(RUN, "pids", f"ctfd-{h}")).read() for h in "ab"] != masters, "both servers restarted")
check(state() == before, "after the restart: the same leaks, file records, solves and pattern")
for pl in (alice, carol, dave, erin):
    other_base = B if pl.base == A else A
    r = pl.download(DOWNLOAD, other_base)
    check(r.status_code == 200 and r.content == files[ident[pl.name]],
          f"after the restart {pl.name} downloads the same bytes from {other_base}")

# ---------------------------------------------------------------- export
# CTFd 3.8.7's export routes (/admin/export, POST /api/v1/exports/raw) fail
# on Debian's Flask 2.2: they pass send_file cache_timeout and
# attachment_filename, which it no longer takes.  export_ctf() and
# import_ctf() in an app context are what those routes run.
export = os.path.join(RUN, "export.zip")
done = ctfd_python("from CTFd.utils.exports import export_ctf\nimport shutil, sys\n"
                   "shutil.copyfileobj(export_ctf(), open(sys.argv[1], 'wb'))", export)
must(done.returncode == 0 and zipfile.is_zipfile(export), f"export_ctf() in an app context: {done.stderr.strip()[-300:]}")
with zipfile.ZipFile(export) as z:
    entries = {n: z.read(n) for n in z.namelist()}
print("      export: " + " ".join(sorted(entries)))


def table(name):
    data = entries.get(f"db/{name}.json")   # an empty table is an empty entry
    return json.loads(data)["results"] if data else []


ch = [x for x in table("unwound_verdict_challenge") if x["id"] == CID]
check(ch and ch[0]["pattern"] == PATTERN, "the export holds the challenge with its pattern")
check(sorted(x["identity"] for x in table("unwound_verdict_files")) == [x[0] for x in before["files"]]
      and all(x["archive_sha256"] for x in table("unwound_verdict_files")),
      "the export holds every file record with its SHA-256")
check(sorted(x["id"] for x in table("unwound_verdict_leaks")) == sorted(x["id"] for x in leaks),
      "the export holds the leak and the near miss")
key = open(env["KEY"], "rb").read()
secrets_of = [key, key.hex().encode(), key.hex().upper().encode(), base64.b64encode(key)]
check(not any(s in v for s in secrets_of for v in entries.values()), "the key is nowhere in the export")
check(not any(v in (files[i], checker_bytes[i]) or checker_bytes[i][:4096] in v or files[i][:4096] in v
              for i in files for v in entries.values()), "no team's file is in the export")
check(not [n for n in entries if n.startswith("uploads/") and entries[n]], "the export holds no upload at all")
plugin_entries = {n: v for n, v in entries.items() if n.startswith("db/unwound_verdict")}


def spelt(text):
    """TEXT as bytes, and as it is spelt inside a JSON string."""
    return {text.encode(), json.dumps(text)[1:-1].encode(), json.dumps(text, ensure_ascii=False)[1:-1].encode()}


def holds(data, text):
    return any(s in data for s in spelt(text))


every = list(answer.values()) + list(other.values())
check(not any(holds(v, a) for a in every for v in plugin_entries.values()),
      "no answer, and no other accepted input, is in the plugin's tables of the export")
submitted = {answer[blue], answer[red], other[green]}
unsent = [a for a in every if a not in submitted]
check(unsent and not any(holds(v, a) for a in unsent for v in entries.values()),
      f"the {len(unsent)} answers and accepted inputs never submitted are nowhere in the export")
provided = {x["provided"] for x in table("submissions")}
check(submitted <= provided and not any(holds(v, a) for a in submitted for n, v in entries.items() if n != "db/submissions.json"),
      "submitted text is only in CTFd's own record of submissions (Solves and Fails)")
dump = "\n".join("\t".join(r) for t in ("unwound_verdict_challenge", "unwound_verdict_files", "unwound_verdict_leaks",
                                         "unwound_verdict_faults") for r in sql(f"SELECT * FROM {t}"))
check(not any(holds(dump.encode(), a) for a in every) and not any(s in dump.encode() for s in secrets_of[1:]),
      "the plugin's tables in the database hold no answer and no key")

# ---------------------------------------------------------------- import
# A new host: the servers stopped, the data folder without its files (the
# key is kept: it is not in the export), CTFd's import, the servers again.
shape("stop-servers")
shutil.rmtree(os.path.join(env["DATA"], "files"))
done = ctfd_python("from CTFd.utils.exports import import_ctf\nimport sys\nimport_ctf(sys.argv[1])", export)
check(done.returncode == 0, f"import_ctf() in an app context: {done.stderr.strip()[-300:]}")
shape("start-servers")
after = state()
check(after["leaks"] == before["leaks"] and after["pattern"] == PATTERN and after["solves"] == before["solves"],
      "after the import: the challenge, its pattern, the leaks and the solves")
check(after["files"] == before["files"], "after the import: every file record as it was")
for pl in players:       # an import logs every session out
    pl.login()
for pl, base in ((alice, B), (bob, A), (carol, A), (dave, B), (erin, A)):
    r = pl.download(DOWNLOAD, base)
    check(r.status_code == 200 and r.content == files[ident[pl.name]],
          f"after the import {pl.name} gets the same bytes again, stamped anew, from {base}")
check(all(stamps(i) == 2 for i in files), f"each identity's file was made once again: {[stamps(i) for i in files]}")
check(sorted(os.listdir(os.path.join(env["DATA"], "files"))) == sorted(
    re.sub(r"[^A-Za-z0-9._-]", "_", i) for i in files), "the data folder holds each identity's file again")
d = dave.submit(CID, answer[blue], A)
code, j = admin_get(A, "/api/v1/unwound_verdict/leaks")
check(d["status"] == "incorrect" and len(j["data"]) == 3 and j["data"][-1]["owner_identity"] == blue
      and j["data"][-1]["submitter_identity"] == green, "after the import a leak is still recorded, the third")

# ---------------------------------------------------------------- an event that has begun
r = admin.patch(A + f"/api/v1/challenges/{CID}", json={"name": "Renamed", "pattern": PATTERN.replace("?", "a", 1)})
check(r.status_code == 400 and list(r.json()) == ["message"] and "out, made from its pattern" in r.json()["message"],
      f"a new pattern with files out is refused whole on A: {r.status_code} {r.text[:200]}")
check(admin_get(B, f"/api/v1/challenges/{CID}")[1]["data"]["name"] == "Unwound Verdict", "and nothing of it was saved")
code, j = admin_get(B, f"/api/v1/unwound_verdict/progress?challenge_id={CID}")
named = {(x["team"] or x["user"])["name"]: x for x in (j or {}).get("data", [])}
check(code == 200 and sorted(named) == sorted(["red", "blue", "green", "gold"] if TEAMS else
                                             ["alice", "bob", "carol", "dave", "erin"])
      and all(x["downloads"] for x in named.values()),
      f"the progress names every team with a file, and who downloaded it: {sorted(named)}")
code, j = admin_get(A, "/api/v1/unwound_verdict/faults")
check(code == 200 and j["data"] == [] and j["meta"]["pagination"]["total"] == 0, f"the faults API: {code}")
if TEAMS:
    # Bob downloaded red's file on B; the admin moves him to gold on A (CTFd
    # deletes his submissions), and he submits red's flag: a move, not
    # red's leak.
    bob_id = bob.me()["id"]
    r = admin.delete(A + f"/api/v1/teams/{alice.me()['team_id']}/members", json={"user_id": bob_id})
    check(r.status_code == 200, f"the admin removes bob from red on A -> {r.status_code}")
    r = admin.post(A + f"/api/v1/teams/{erin.me()['team_id']}/members", json={"user_id": bob_id})
    check(r.status_code == 200, f"the admin adds bob to gold on A -> {r.status_code}")
    d = bob.submit(CID, answer[red], A)
    code, j = admin_get(B, "/api/v1/unwound_verdict/leaks")
    last = j["data"][-1]
    check(d["status"] == "incorrect" and "your team's file is another" in d["message"],
          f"bob, moved, submits red's flag on A: {d['message']}")
    check(last["kind"] == "move" and last["owner_identity"] == red and last["submitter_identity"] == ei
          and last["user"]["name"] == "bob", f"recorded as a move from red to gold: {json.dumps(last)[:300]}")


# ---------------------------------------------------------------- the live health check
# healthcheck.py --url: the admin's preview file through CTFd, solved, and
# its answer sent to CTFd's preview attempt, with the admin's token from a
# file.  It must pass and record nothing: no Solves or Fails row, no
# download, no leak.
def recorded():
    return sql("SELECT (SELECT COUNT(*) FROM submissions), (SELECT COUNT(*) FROM unwound_verdict_downloads), "
               "(SELECT COUNT(*) FROM unwound_verdict_leaks), "
               "(SELECT COUNT(*) FROM unwound_verdict_files WHERE first_download IS NOT NULL)")[0]


healthcheck = os.path.join(os.path.dirname(args.challenge), "healthcheck.py")
before_health = recorded()
hc_env = {k: v for k, v in os.environ.items() if k != "CTFD_TOKEN"}
for base in (A, B):
    done = subprocess.run(["/usr/bin/python3", healthcheck, "--url", base, "--token-file", os.path.join(RUN, "admin_token"),
                           "--challenge", str(CID), "--solve", args.solve],
                          capture_output=True, text=True, timeout=300, env=hc_env)
    check(done.returncode == 0 and TOKEN not in done.stdout + done.stderr,
          f"healthcheck.py --url {base} --token-file passes: {(done.stdout + done.stderr).strip()[-300:]}")
check(recorded() == before_health, f"and records nothing (submissions, downloads, leaks, files out): "
                                   f"{before_health} -> {recorded()}")


# ---------------------------------------------------------------- the documents' CTFd blocks
# organizers.md's blocks against a running CTFd (leaks, faults, and the
# trace API through a file), run as written here: the example host is this event's
# server, the token the admin's in CTFD_TOKEN (the block reads it unseen),
# and work/organizer a folder of this test's holding a leaked copy.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "documents"))
import doc_blocks  # noqa: E402

docs_root = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
organizer = tempfile.mkdtemp(prefix="organizer-", dir=RUN)
with open(os.path.join(organizer, "leaked.tar.gz.gz"), "wb") as f:
    f.write(gzip.compress(checker_bytes[blue]))
blocks = doc_blocks.blocks_of(docs_root, "docs/organizers.md")
made = [b for b in blocks if b.kind == "sh" and b.not_run is None and "trace.json" in b.text]
against = [b for b in blocks if b.not_run == "ctfd" and "curl" in b.text]
check(len(made) == 1 and len(against) == 1, f"organizers.md has one block that makes trace.json and one of curl "
                                            f"against CTFd: {len(made)}, {len(against)}")
said = ""
for block in made + against:
    text = "\n".join(line for line in block.text.splitlines() if not line.startswith("read -rs CTFD_TOKEN"))
    text = text.replace("cd work/organizer", f"cd {organizer}").replace("https://ctfd.example", A)
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, CTFD_TOKEN=TOKEN))
    said += done.stdout
    check(done.returncode == 0, f"organizers.md:{block.line} runs against CTFd: {done.stderr.strip()[-300:]}")


def reply_of(text):
    try:
        return json.loads(text)
    except ValueError:
        return {}  # not CTFd's JSON: an error page


replies = [reply_of(part) for part in said.replace("}{", "}\n{").splitlines() if part.strip()]
check(len(replies) == 3 and all(r.get("success") for r in replies) and replies[1]["data"].get("team") == blue,
      f"and CTFd answers its leaks and faults and names the leaked copy's identity {blue}: {said[:300]}")
shutil.rmtree(organizer)

# ---------------------------------------------------------------- CTFd's rules on both servers
# For each rule, the plugin's download agrees with what CTFd itself answers
# on each server: its challenge API for the challenge's state, views.files
# (a standard challenge's file) for who may see challenges and when; with
# the player's session, and without one through the view's signed link and
# CTFd's own file link.  A refused download counts and records nothing.
vera = Player("vera", A)
vera.register()
if TEAMS:
    vera.new_team("violet")
vera.refresh_csrf()
vi = identity_of(vera)
r = admin.post(A + "/api/v1/challenges", json={"name": "Static", "category": "misc", "description": "a file",
                                               "value": 1, "state": "visible", "type": "standard"})
must(r.status_code == 200, f"the admin makes a standard challenge -> {r.status_code}")
SID = r.json()["data"]["id"]
r = requests.post(A + "/api/v1/files", headers={"Authorization": "Token " + TOKEN},
                  data={"type": "challenge", "challenge": SID}, files={"file": ("notes.txt", b"static notes\n")})
must(r.status_code == 200, f"the admin uploads its file -> {r.status_code} {r.text[:200]}")
ctfd_link = vera.challenge(SID)["files"][0]
our_link = html.unescape(re.search(r'unwound-verdict-link" href="([^"]+)"', vera.challenge(CID)["view"]).group(1))
must("?token=" in ctfd_link and "?token=" in our_link, f"CTFd's file link and the view's link carry tokens: {our_link}")
vera_id = vera.me()["id"]


def vera_downloads():
    return int(sql(f"SELECT COUNT(*) FROM unwound_verdict_downloads WHERE user_id = {vera_id}")[0][0])


def patch_config(**values):
    r = admin.patch(A + "/api/v1/configs", json=values)
    must(r.status_code == 200, f"the admin sets {values} -> {r.status_code}")


def patch(path, **values):
    r = admin.patch(A + path, json=values)
    must(r.status_code == 200, f"the admin sets {values} on {path} -> {r.status_code} {r.text[:200]}")


def ctfd_answers(against, base, session):
    """CTFd's own status for vera: its challenge API, or views.files with the
    session (no token) or without one (CTFd's signed link)."""
    if against == "api":
        return vera.s.get(base + f"/api/v1/challenges/{CID}").status_code
    if session:
        return vera.s.get(base + ctfd_link.split("?")[0], allow_redirects=False).status_code
    return requests.get(base + ctfd_link, allow_redirects=False).status_code


VISIBILITY = [
    # rule, set, undo, answered as, CTFd's status
    ("open", lambda: None, lambda: None, "files", 200),
    ("hidden", lambda: patch(f"/api/v1/challenges/{CID}", state="hidden"),
     lambda: patch(f"/api/v1/challenges/{CID}", state="visible"), "api", 404),
    ("locked", lambda: patch(f"/api/v1/challenges/{CID}", state="locked"),
     lambda: patch(f"/api/v1/challenges/{CID}", state="visible"), "api", 404),
    ("challenge_visibility=admins", lambda: patch_config(challenge_visibility="admins"),
     lambda: patch_config(challenge_visibility="private"), "files", 403),
    ("after the event", lambda: patch_config(start="1000", end="2000"),
     lambda: patch_config(start=None, end=None), "files", 403),
    ("after the event, view_after_ctf", lambda: patch_config(start="1000", end="2000", view_after_ctf=True),
     lambda: patch_config(start=None, end=None, view_after_ctf=False), "files", 200),
    ("before the event", lambda: patch_config(start=str(int(time.time()) + 3600)),
     lambda: patch_config(start=None), "files", 403),
    ("a banned user", lambda: patch(f"/api/v1/users/{vera_id}", banned=True),
     lambda: patch(f"/api/v1/users/{vera_id}", banned=False), "files", 403),
]
served = 0
for rule, on, off, against, expected in VISIBILITY:
    on()
    try:
        for base in (A, B):
            for session in (True, False):
                theirs = ctfd_answers(against, base, session)
                ours = (vera.download(DOWNLOAD, base) if session else requests.get(base + our_link))
                how = "with a session" if session else "by its link, no session"
                check(theirs == expected and (ours.status_code == 200) == (expected == 200)
                      and (ours.status_code != 200 or ours.content.startswith(b"\x1f\x8b")),
                      f"{rule} on {base}, {how}: CTFd's {against} {theirs}, the download {ours.status_code}")
                served += ours.status_code == 200
    finally:
        off()
check(vera_downloads() == served, f"each download served is recorded, and no refused one: {vera_downloads()} of {served}")
check(int(sql(f"SELECT COUNT(*) FROM unwound_verdict_files WHERE identity = '{vi}'")[0][0]) == 1 and stamps(vi) == 1,
      f"vera's file was made once: {stamps(vi)} stamps")


def altered(link):
    base, token = link.split("?token=")
    payload, rest = token.split(".", 1)
    return base + "?token=" + payload[:-2] + ("A" if payload[-2] != "A" else "B") + payload[-1] + "." + rest


for base in (A, B):
    r = requests.get(base + altered(our_link))
    check(r.status_code == 403 and not r.content.startswith(b"\x1f\x8b"), f"an altered token on {base} -> {r.status_code}")
    # CTFd's file token is signed with the same secret: it must open no team file.
    r = requests.get(base + DOWNLOAD + "?token=" + ctfd_link.split("?token=")[1])
    check(r.status_code == 403 and not r.content.startswith(b"\x1f\x8b"),
          f"CTFd's own file token on the plugin's download on {base} -> {r.status_code}")
check(vera_downloads() == served, "and they recorded no download")
r = admin.delete(A + f"/api/v1/challenges/{SID}")
check(r.status_code == 200, f"the admin deletes the standard challenge again -> {r.status_code}")


# ---------------------------------------------------------------- screenshot
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """Headless Chromium on its DevTools protocol, with one session cookie."""

    def __init__(self, cookie):
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=RUN)
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-default-browser-check", "--disable-extensions",
                 f"--user-data-dir={self.profile}", f"--remote-debugging-port={self.port}",
                 "--remote-debugging-address=127.0.0.1", "--window-size=1280,900", "--hide-scrollbars",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")   # Chromium's sandbox refuses to run as root
        self.proc = subprocess.Popen(["chromium", *flags, "about:blank"], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(RUN, "chromium.log"), "a"))
        import websocket

        pages = []
        for _ in range(150):
            try:
                pages = [t for t in json.load(urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json"))
                         if t["type"] == "page"]
                if pages:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        must(pages, "headless Chromium answers on its DevTools port")
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=30)
        self.n = 0
        self.call("Page.enable")
        self.call("Network.enable")
        self.call("Network.setCookie", name="session", value=cookie, domain="127.0.0.1", path="/", httpOnly=True)

    def call(self, method, **params):
        self.n += 1
        self.ws.send(json.dumps({"id": self.n, "method": method, "params": params}))
        while True:
            m = json.loads(self.ws.recv())
            if m.get("id") == self.n:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})

    def js(self, expr):
        return self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True).get(
            "result", {}).get("value")

    def until(self, expr):
        for _ in range(150):
            if self.js(expr):
                return True
            time.sleep(0.2)
        return False

    def shot(self, path, height=900):
        self.call("Emulation.setDeviceMetricsOverride", width=1280, height=height, deviceScaleFactor=1, mobile=False)
        time.sleep(0.5)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def screenshot(pl, out):
    b = Browser(pl.s.cookies.get("session"))
    try:
        b.call("Emulation.setDeviceMetricsOverride", width=1280, height=900, deviceScaleFactor=1, mobile=False)
        b.call("Page.navigate", url=pl.base + "/challenges")
        for _ in range(100):
            time.sleep(0.2)
            if b.js("document.querySelectorAll('.challenge-button').length"):
                break
        b.js("document.querySelector('.challenge-button').click()")
        for _ in range(100):
            time.sleep(0.2)
            if b.js("!!document.querySelector('.modal.show .unwound-verdict-link')"):
                break
        time.sleep(1)
        link = b.js("(() => { const a = document.querySelector('.modal.show .unwound-verdict-link');"
                    " return a && a.offsetParent !== null ? [a.getAttribute('href'), a.innerText] : null })()")
        shown = b.js("(() => { const c = document.querySelector('.modal.show .unwound-verdict-sha256');"
                     " return c ? c.innerText : null })()")
        with open(out, "wb") as f:
            f.write(base64.b64decode(b.call("Page.captureScreenshot", format="png")["data"]))
        return link, shown
    finally:
        b.close()

if args.shot:
    out = os.path.join(RUN, "modal.png")
    link, shown = screenshot(erin, out)
    check(link is not None and link[0].split("?token=")[0] == DOWNLOAD and "checker.tar.gz" in link[1],
          f"the challenge's modal in headless Chromium shows the download link: {link}")
    check(shown == sha256(files[ei]), f"and the file's SHA-256: {shown}")
    from PIL import Image

    with Image.open(out) as im:
        colours = im.convert("RGB").getcolors(1 << 20) or []
        check(im.size == (1280, 900) and len(colours) > 50, f"the screenshot {out}: {im.size}, {len(colours)} colours")

# ---------------------------------------------------------------- counted work (team mode)
def calls():
    """Each run of variants so far, as shape.sh's wrapper wrote it: verb, identity, out."""
    with open(os.path.join(RUN, "variants", "calls")) as f:
        return [line.split() for line in f]


def data_state():
    """Every path under the data folder, with its size and times."""
    state = {}
    for folder, _, names in os.walk(env["DATA"]):
        for path in [folder] + [os.path.join(folder, n) for n in names]:
            info = os.lstat(path)
            state[path] = (info.st_size, info.st_mtime_ns, info.st_ctime_ns)
    return state


def answer_of(identity):
    """IDENTITY's answer, from the key, for looking for it on disk."""
    done = subprocess.run([os.path.join(RUN, "variants", "variants"), "team", "--key", env["KEY"], "--pattern", PATTERN,
                           "--identity", identity], capture_output=True, text=True, check=True)
    return done.stdout.strip()


def answers_on_disk(secrets):
    """The files under the data folder holding any of SECRETS (answers, and
    their per-team bytes alone)."""
    found = set()
    needles = {a.encode() for a in secrets} | {a[5:17].encode() for a in secrets}
    for folder, _, names in os.walk(env["DATA"]):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                body = f.read()
            found |= {path for n in needles if n in body}
    return sorted(found)


def in_the_middle(verb, request):
    """REQUEST() with the first run of VERB held by shape.sh's wrapper once
    its variants has finished; then its worker and the wrapper are killed,
    as an OOM killer or gunicorn's timeout would.  True once both were."""
    held = os.path.join(RUN, "variants", "held")
    with open(os.path.join(RUN, "variants", "hold"), "w") as f:
        f.write(verb)

    def send():
        try:
            request()
        except requests.RequestException:
            pass  # its worker is gone

    t = threading.Thread(target=send, daemon=True)
    t.start()
    for _ in range(600):
        if os.path.exists(held):
            break
        time.sleep(0.1)
    if not os.path.exists(held):
        return False
    worker, wrapper = (int(x) for x in open(held).read().split())
    os.remove(held)
    os.kill(wrapper, signal.SIGKILL)
    os.kill(worker, signal.SIGKILL)
    t.join(60)
    return not t.is_alive()


if TEAMS:
    # A thousand identities as if they had files, straight into the database.
    fingerprint = sql("SELECT value FROM config WHERE `key` = 'unwound_verdict_key_fingerprint'")[0][0]
    many = [f"ctfd:c{CID}:t{100000 + k}" for k in range(1000)]
    sql("INSERT INTO unwound_verdict_files (identity, challenge_id, team_id, checker_sha256, archive_sha256, pattern, "
        "key_fingerprint) VALUES " + ",".join(
            f"('{i}', {CID}, {100000 + k}, '{os.urandom(32).hex()}', '{os.urandom(32).hex()}', '{PATTERN}', '{fingerprint}')"
            for k, i in enumerate(many)))
    ran, before = len(calls()), data_state()
    d = dave.submit(CID, PATTERN.replace("?", "0"), B)
    check(d["status"] == "incorrect" and calls()[ran:] == [["submission", "-"]],
          f"with {len(many) + len(files)} identities that have files, a wrong submission is one run of variants, "
          f"and no stamp: {calls()[ran:]}")
    check(data_state() == before, "and the data folder is as it was")
    sql(f"DELETE FROM unwound_verdict_files WHERE team_id >= 100000")

    # A worker killed in the middle of each path that runs variants.
    frank = Player("frank", A)
    frank.register()
    frank.new_team("orange")
    frank.refresh_csrf()
    fi = identity_of(frank)
    web = requests.Session()   # the admin as a browser, for the manifest form
    r = web.get(A + "/login")
    web.post(A + "/login", data={"name": "admin", "password": open(os.path.join(RUN, "admin_password")).read(),
                                 "nonce": re.search(r'name="nonce"[^>]*value="([0-9a-f]+)"', r.text).group(1)})
    page = web.get(A + "/admin/unwound_verdict").text
    form_nonce = re.search(r'name="nonce" value="([0-9a-f]+)"', page).group(1)

    def manifest():
        return web.post(A + "/admin/unwound_verdict/manifest", data={"nonce": form_nonce, "challenge_id": CID})

    r = manifest()
    made = json.loads(r.content) if r.status_code == 200 else {"teams": []}
    # Every identity with a recorded file, the teams whose answers are known
    # here with theirs (the players of the rules' table have files too).
    held = {t["team"]: t["answer"] for t in made["teams"]}
    recorded = {row[0] for row in sql(f"SELECT identity FROM unwound_verdict_files WHERE challenge_id = {CID} "
                                      "AND archive_sha256 IS NOT NULL")}
    check(set(held) == recorded and all(held.get(i) == a for i, a in answer.items()),
          f"the admin's manifest holds each identity that has a file with its answer -> {r.status_code}")
    secrets = list(answer.values()) + list(other.values()) + [answer_of(fi)]
    for verb, request in (("team", lambda: frank.download(DOWNLOAD, A)),
                          ("submission", lambda: dave.submit(CID, PATTERN.replace("?", "1"), A)),
                          ("trace", lambda: trace(B, "leak", checker_bytes[blue])),
                          ("manifest", manifest)):
        check(in_the_middle(verb, request), f"a worker held in the middle of a run of variants {verb} is killed")
        found = answers_on_disk(secrets)
        check(found == [], f"and no answer is anywhere under the data folder: {found}")
    r = frank.download(DOWNLOAD, B)
    check(r.status_code == 200 and sha256(r.content) == sql(
        f"SELECT archive_sha256 FROM unwound_verdict_files WHERE identity = '{fi}'")[0][0],
          f"the team whose first download was killed gets its file, proven, the next time -> {r.status_code}")
    check(os.listdir(os.path.join(env["DATA"], "tmp")) == [], "what the killed workers left in tmp/ is swept")
    check(answers_on_disk(secrets) == [], "still no answer under the data folder")

    # A read-only data folder: each server's a tmpfs of its own mount namespace.
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0:
        shape("stop-servers")
        subprocess.run(["bash", args.shape, "start-servers", RUN], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DATA_READ_ONLY="1"))
        ran = len(calls())
        d = erin.submit(CID, answer[blue], A)
        code, j = admin_get(B, "/api/v1/unwound_verdict/leaks")
        last = j["data"][-1] if code == 200 and j["data"] else {}
        check(d["status"] == "incorrect" and (last.get("kind"), last.get("what"), last.get("owner_identity"),
                                               last.get("submitter_identity")) == ("leak", "flag", blue, ei),
              f"on a read-only data folder a leak is still recorded: {d['status']}, {last}")
        d = erin.submit(CID, answer[ei], B)
        check(d["status"] == "correct" and [c[0] for c in calls()[ran:]] == ["submission", "submission"],
              f"and the own flag is still correct: {d['status']}")
        shape("stop-servers")
        shape("start-servers")
    else:
        print("      (no mount namespace here: the read-only data folder is not tried)")


# ---------------------------------------------------------------- logs
for h in "ab":
    access = open(os.path.join(RUN, h, "logs", "access.log")).read()
    errors = open(os.path.join(RUN, h, "logs", "error.log")).read()
    check(not re.search(r'" 5\d\d ', access), f"no 5xx in server {h.upper()}'s access log")
    check("Traceback" not in errors, f"no traceback in server {h.upper()}'s error log")
faults = sql("SELECT reason FROM unwound_verdict_faults")
check(faults == [], f"the plugin recorded no fault: {faults}")

# ---------------------------------------------------------------- the documents' screenshots
# docs/images holds the player's view and the admin's pages as this run's
# Chromium shows them, each with the text it was taken from beside it (ids,
# digests and times masked): a page whose text changed without new images
# is a failed check.  REFRESH_SCREENSHOTS=1 writes both anew.
def browser_session(name, password):
    s = requests.Session()
    r = s.get(A + "/login")
    nonce = re.search(r'name="nonce"[^>]*value="([0-9a-f]+)"', r.text).group(1)
    r = s.post(A + "/login", data={"name": name, "password": password, "nonce": nonce}, allow_redirects=False)
    must(r.status_code == 302, f"{name} logs in on A for the browser -> {r.status_code}")
    return s


def masked(text):
    """TEXT without what changes from run to run: paths, digests, ids, times."""
    text = text.replace(RUN, "RUN").replace(A, "A").replace(B, "B")
    text = re.sub(r"[0-9a-f]{12,}", "<hex>", text)
    text = re.sub(r"\d+", "0", text)
    return "\n".join(line.strip() for line in text.splitlines() if line.strip()) + "\n"


# Headings, labels, table heads and buttons: what the page is, not its rows.
SHAPE_JS = ("[...document.querySelectorAll('main h1, main h2, main h3, main h4, main h5, main th, main label, "
            "main button, main legend, main p, main .alert')].map(e => e.innerText).join('\\n')")


def take_doc_shots(folder):
    player = dave if TEAMS else carol
    pages = {}
    b = Browser(player.s.cookies.get("session"))
    try:
        b.call("Emulation.setDeviceMetricsOverride", width=1280, height=900, deviceScaleFactor=1, mobile=False)
        b.call("Page.navigate", url=player.base + "/challenges")
        b.until("[...document.querySelectorAll('.challenge-button')].some(e => e.innerText.includes('Unwound Verdict'))")
        b.js("[...document.querySelectorAll('.challenge-button')].find(e => e.innerText.includes('Unwound Verdict')).click()")
        shown = b.until("!!document.querySelector('.modal.show .unwound-verdict-sha256')")
        time.sleep(1)
        pages["ctfd-player-view"] = b.js("document.querySelector('.modal.show .modal-content').innerText") if shown else None
        b.shot(os.path.join(RUN, "ctfd-player-view.png"))
    finally:
        b.close()
    s = browser_session("admin", open(os.path.join(RUN, "admin_password")).read())
    b = Browser(s.cookies.get("session"))
    try:
        for name, path in (("ctfd-admin-page", "/admin/unwound_verdict"),
                           ("ctfd-progress", f"/admin/unwound_verdict/progress?challenge_id={CID}")):
            b.call("Page.navigate", url=A + path)
            loaded = b.until("document.readyState === 'complete' && !!document.querySelector('main table')")
            pages[name] = b.js(SHAPE_JS) if loaded else None
            height = b.js("document.documentElement.scrollHeight") or 900
            b.shot(os.path.join(RUN, name + ".png"), min(max(height, 900), 2400))
    finally:
        b.close()
    refresh = os.environ.get("REFRESH_SCREENSHOTS") == "1"
    for name, text in pages.items():
        png, txt = os.path.join(RUN, name + ".png"), os.path.join(folder, name + ".txt")
        if not check(text, f"{name}: the page's text is read from Chromium"):
            continue
        if refresh:
            shutil.copyfile(png, os.path.join(folder, name + ".png"))
            with open(txt, "w") as f:
                f.write(masked(text))
            print(f"      wrote {folder}/{name}.png and .txt: view them before committing")
            continue
        recorded = open(txt).read() if os.path.isfile(txt) else ""
        differs = [line for line in masked(text).splitlines() if line not in recorded.splitlines()] + \
                  [line for line in recorded.splitlines() if line not in masked(text).splitlines()]
        check(recorded == masked(text) and os.path.isfile(os.path.join(folder, name + ".png")),
              f"docs/images/{name}.png shows the page as it is now" + (
                  "" if recorded == masked(text) else
                  f" (first changed line: {differs[:1]}; run REFRESH_SCREENSHOTS=1 ctest -R ctfd.production, "
                  f"view the new images in docs/images/ and commit them)"))


if args.shot and args.shots:
    take_doc_shots(args.shots)


# ---------------------------------------------------------------- the pattern race
# A first download held in flight on one server (a gate in front of
# shape.sh's variants holds the named identity's `team` run until it is
# released) while the admin changes the pattern on the other.  With a file
# out the change is refused whole; after "start over" it is taken, the held
# run's old-pattern folder is never served, and each team's new file is made
# under the new pattern and its solved answer accepted.
GATE = os.path.join(RUN, "variants")


def install_gate():
    inner = os.path.join(GATE, "variants.counted")
    os.rename(os.path.join(GATE, "variants"), inner)
    with open(os.path.join(GATE, "variants.new"), "w") as f:
        f.write(f"""#!/bin/bash
identity=- pattern= prev=
for a in "$@"; do
  [ "$prev" = --identity ] && identity=$a
  [ "$prev" = --pattern ] && pattern=$a
  prev=$a
done
[ "$1" = team ] && echo "$identity $pattern" >> '{GATE}/patterns'
if [ "$1" = team ] && [ "$(cat '{GATE}/gate' 2>/dev/null)" = "$identity" ] && mv '{GATE}/gate' '{GATE}/gate.'$$ 2>/dev/null; then
  touch '{GATE}/held'
  for _ in $(seq 600); do [ -e '{GATE}/release' ] && break; sleep 0.1; done
  '{inner}' "$@" | tee '{GATE}/held.json'
  exit ${{PIPESTATUS[0]}}
fi
exec '{inner}' "$@"
""")
    os.chmod(os.path.join(GATE, "variants.new"), 0o755)
    os.rename(os.path.join(GATE, "variants.new"), os.path.join(GATE, "variants"))


def held_download(pl, cid, base):
    """PL's first download of CID on BASE, held in variants: (thread, result)."""
    for f in ("held", "release", "held.json"):
        if os.path.exists(os.path.join(GATE, f)):
            os.remove(os.path.join(GATE, f))
    with open(os.path.join(GATE, "gate"), "w") as f:
        f.write(f"ctfd:c{cid}:t{pl.me()['team_id']}" if TEAMS else f"ctfd:c{cid}:u{pl.me()['id']}")
    got = {}
    t = threading.Thread(target=lambda: got.update(r=pl.download(f"/plugins/unwound_verdict/download/{cid}", base)))
    t.start()
    for _ in range(600):
        if os.path.exists(os.path.join(GATE, "held")):
            break
        time.sleep(0.1)
    must(os.path.exists(os.path.join(GATE, "held")), f"{pl.name}'s first download is held in variants on {base}")
    return t, got


def release(t):
    open(os.path.join(GATE, "release"), "w").close()
    t.join(timeout=300)


def made_under(identity):
    with open(os.path.join(GATE, "patterns")) as f:
        return [line.split(" ", 1)[1].rstrip("\n") for line in f if line.split(" ", 1)[0] == identity]


def solved_and_accepted(pl, cid, body, base):
    path, _ = unpack(body, tempfile.mkdtemp(prefix="race-", dir=RUN))
    return pl.submit(cid, solve(path), base)["status"] == "correct"


def pattern_race():
    install_gate()
    r = admin.post(A + "/api/v1/challenges", json=dict(body, name="Race"))
    must(r.status_code == 200, f"the admin makes a second challenge, Race -> {r.status_code}")
    RID = r.json()["data"]["id"]
    NEW = PATTERN.replace("?", "r", 1)
    first_pl, racer, racer2 = carol, erin, dave
    rid = lambda pl: f"ctfd:c{RID}:t{pl.me()['team_id']}" if TEAMS else f"ctfd:c{RID}:u{pl.me()['id']}"
    r = first_pl.download(f"/plugins/unwound_verdict/download/{RID}", B)
    must(r.status_code == 200, f"{first_pl.name} downloads Race on B -> {r.status_code}")
    old_first = r.content

    # A file out, a first download in flight on A, the change on B: refused whole.
    t, got = held_download(racer, RID, A)
    r = admin.patch(B + f"/api/v1/challenges/{RID}", json={"pattern": NEW, "value": 1})
    check(r.status_code == 400 and list(r.json()) == ["message"] and "\n" not in r.json()["message"]
          and "1 file of this challenge is out" in r.json()["message"],
          f"the pattern PATCH on B while a download is in flight on A, one file out: {r.status_code} {r.text[:200]}")
    release(t)
    check(got["r"].status_code == 200, f"the held download is then served -> {got['r'].status_code}")
    old_racer = sha256(got["r"].content)
    rc = admin_get(A, f"/api/v1/challenges/{RID}")[1]["data"]
    check(rc["pattern"] == PATTERN and rc["value"] == 500, "and nothing of the PATCH was saved")

    # Start over while another first download is in flight, then the change.
    s = browser_session("admin", open(os.path.join(RUN, "admin_password")).read())
    page = s.get(B + "/admin/unwound_verdict").text
    nonce = re.search(r'name="nonce" value="([0-9a-f]+)"', page).group(1)
    t, got = held_download(racer2, RID, A)
    r = s.post(B + "/admin/unwound_verdict/start_over", data={"nonce": nonce, "challenge_id": RID})
    check(r.status_code == 200 and "Started over Race" in r.text, f"the admin starts Race over on B -> {r.status_code}")
    r = admin.patch(B + f"/api/v1/challenges/{RID}", json={"pattern": NEW})
    check(r.status_code == 200 and admin_get(A, f"/api/v1/challenges/{RID}")[1]["data"]["pattern"] == NEW,
          f"after start over the new pattern is taken on B -> {r.status_code} {r.text[:200]}")
    release(t)
    held = json.load(open(os.path.join(GATE, "held.json")))
    inflight = got["r"]
    check(made_under(rid(racer2))[-1] == PATTERN, "the held run made its file under the old pattern")
    check(inflight.status_code == 503 or sha256(inflight.content) != held["archive_sha256"],
          f"the held download does not serve the old pattern's file -> {inflight.status_code}")
    for pl, base, old in ((racer2, B, held["archive_sha256"]), (first_pl, A, sha256(old_first)),
                          (racer, B, old_racer)):
        r = pl.download(f"/plugins/unwound_verdict/download/{RID}", base)
        check(r.status_code == 200 and sha256(r.content) != old and made_under(rid(pl))[-1] == NEW,
              f"{pl.name}'s next download on {base} is a new file made under the new pattern -> {r.status_code} "
              f"{made_under(rid(pl))[-1:]}")
        if r.status_code == 200:
            check(solved_and_accepted(pl, RID, r.content, A), f"and {pl.name}'s solved answer is accepted on A")
    faults = sql("SELECT identity, reason FROM unwound_verdict_faults")
    check(all(f[0] == rid(racer2) for f in faults), f"a fault, if any, is the held download's: {faults}")


pattern_race()

print(f"{len(fails)} checks failed" if fails else f"{MODE} mode: every check passed", flush=True)
sys.exit(1 if fails else 0)
