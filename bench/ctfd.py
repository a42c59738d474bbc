#!/usr/bin/python3
"""The CTFd plugin's figures, each a ratio measured side by side in one run
on the same two servers of CTFd's production shape (tests/ctfd/production/
shape.sh, team mode): a team's download of its own file against CTFd's own
download of a static file of the same size.

  first downloads:  p50 and p99 of SEQ teams' first downloads, each beside a
                    static download on the same server (goal: p50 <= 2x)
  later downloads:  the same teams again (goal: <= 1.3x)
  many teams:       TEAMS teams' first downloads at concurrency 16 across
                    both servers against TEAMS static downloads (goal: no
                    error, every file distinct and proven, <= 3x the time)
  memory:           what the plugin adds to a worker's own RSS, without the
                    variants it runs (goal: <= 30 MiB)
  wrong submissions: p50 of a wrong flag (one that every gate lets through,
                    so that variants runs) with 50, 1,000 and 5,000
                    identities that have files in each of 3 challenges
                    (inserted into the database), each beside a wrong flag
                    to a standard challenge's static flag (goal: <= 1.5x at
                    every size), and what each added identity costs
                    (goal: <= 1 us)
  correct submissions: p50 against CTFd's correct static flag (goal: <= 1.5x)
  bytes written:    under the data folder by 1,000 wrong submissions (goal: 0)
  admin trace:      of a leaked archive, as served and re-packed, among the
                    5,000 x 3 identities (goal: <= 1 s)

usage: ctfd.py OUT BUILD SETUP_SH SOURCES SOLVE [TEAMS [SEQ]]
Exits 1 when a goal is missed.
"""
import base64
import concurrent.futures
import hashlib
import io
import json
import os
import statistics
import subprocess
import sys
import tarfile
import time
import zipfile

import requests
import yaml

OUT, BUILD, SETUP, SOURCES, SOLVE = (os.path.abspath(a) for a in sys.argv[1:6])
TEAMS = int(sys.argv[6]) if len(sys.argv) > 6 else 1000
SEQ = int(sys.argv[7]) if len(sys.argv) > 7 else 200
CONCURRENCY = 16
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
SHAPE = os.path.join(SRC, "tests", "ctfd", "production", "shape.sh")
RUN = os.path.join(OUT, "run")
T = os.path.join(OUT, "ctfd")


def say(text):
    print(text, flush=True)


def sh(*argv, **kw):
    subprocess.run(argv, check=True, **kw)


def ctfd_python(code, *argv, folder="a"):
    """CODE in an app context of a CTFd copy under RUN, with the shared config."""
    e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": RUN, "LANG": "C.UTF-8",
         "PYTHONPATH": f"{T}/pylib:{RUN}/{folder}/ctfd", "LOG_FOLDER": os.path.join(RUN, "a", "logs")}
    e.update(line.split("=", 1) for line in open(os.path.join(RUN, "ctfd.env")).read().split())
    return subprocess.run(["/usr/bin/python3", "-c", code, *argv], cwd=os.path.join(RUN, folder, "ctfd"), env=e,
                          capture_output=True, text=True, timeout=1200)


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, round(q / 100 * len(v) + 0.5) - 1))]


def worker_rss():
    """{pid: VmRSS in KiB} of every gunicorn worker of both servers."""
    out = {}
    for h in "ab":
        master = open(os.path.join(RUN, "pids", f"ctfd-{h}")).read().strip()
        for pid in subprocess.run(["pgrep", "-P", master], capture_output=True, text=True).stdout.split():
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    out[int(pid)] = int(line.split()[1])
    return out


# ---------------------------------------------------------------- the shape
os.makedirs(OUT, exist_ok=True)
say("== assembling CTFd 3.8.7 and starting the production shape (team mode)")
sh(os.path.join(SRC, "tests", "ctfd", "assemble.sh"), BUILD, T, SETUP, SOURCES, stdout=subprocess.DEVNULL)
plugin = os.path.join(BUILD, "ctfd", "unwound_verdict")
PATTERN = yaml.safe_load(open(os.path.join(BUILD, "ctfd", "challenge", "challenge.yml")))["extra"]["pattern"]
env = dict(os.environ, CTFD_T=T, PLUGIN=plugin, MODE="teams", CALLS="")
status = 1
try:
    sh("bash", SHAPE, "start", RUN, env=env, stdout=subprocess.DEVNULL)
    shape = dict(line.split("=", 1) for line in open(os.path.join(RUN, "shape.env")).read().splitlines())
    A, B = shape["URL_A"], shape["URL_B"]
    token = open(os.path.join(RUN, "admin_token")).read().strip()
    admin = requests.Session()
    admin.headers.update({"Authorization": "Token " + token, "Content-Type": "application/json"})

    r = admin.post(A + "/api/v1/challenges", json={"name": "Unwound Verdict", "category": "rev", "description": "d",
                                                   "value": 500, "state": "visible", "type": "unwound_verdict",
                                                   "pattern": PATTERN})
    cid = r.json()["data"]["id"]
    size = len(admin.get(A + f"/plugins/unwound_verdict/download/{cid}").content)
    # CTFd's own file: a standard challenge's, of the same size, incompressible as the archive is.
    r = admin.post(A + "/api/v1/challenges", json={"name": "static", "category": "rev", "description": "d",
                                                   "value": 1, "state": "visible", "type": "standard"})
    sid = r.json()["data"]["id"]
    r = requests.post(A + "/api/v1/files", headers={"Authorization": "Token " + token},
                      data={"challenge": sid, "type": "challenge"},
                      files={"file": ("static.bin", os.urandom(size))})
    static = "/files/" + r.json()["data"][0]["location"]
    say(f"team files and the static file: {size} bytes")

    # Accounts made in the database, one user a team, each with an API token
    # (the registration form is rate-limited to 10 in 5 s).
    n = TEAMS + SEQ
    done = ctfd_python("""
import datetime, json, sys
from CTFd import create_app
from CTFd.models import Teams, Users, db
from CTFd.utils.security.auth import generate_user_token
app = create_app()
with app.app_context():
    out = []
    for i in range(int(sys.argv[1])):
        team = Teams(name=f"bench-team-{i}", email=f"t{i}@example.com")
        db.session.add(team)
        db.session.flush()
        user = Users(name=f"bench-user-{i}", email=f"u{i}@example.com", team_id=team.id, verified=True)
        db.session.add(user)
        db.session.flush()
        team.captain_id = user.id
        out.append((team.id, user))
    db.session.commit()
    rows = [(tid, generate_user_token(u, expiration=datetime.datetime.utcnow() + datetime.timedelta(days=1)).value)
            for tid, u in out]
    print(json.dumps(rows))
""", str(n))
    if done.returncode:
        raise SystemExit("making the accounts failed: " + done.stderr[-500:])
    accounts = json.loads(done.stdout.strip().splitlines()[-1])
    seq_accounts, many_accounts = accounts[:SEQ], accounts[SEQ:]

    sessions = {}

    def session():
        import threading
        k = threading.get_ident()
        if k not in sessions:
            sessions[k] = requests.Session()
        return sessions[k]

    def get(base, path, tok):
        # A token is read only on a JSON request.
        t0 = time.perf_counter()
        r = session().get(base + path, headers={"Authorization": "Token " + tok, "Content-Type": "application/json"})
        body = r.content
        return time.perf_counter() - t0, r.status_code, body

    def attempt(base, challenge, text, tok):
        """A submission's time and CTFd's status for it."""
        t0 = time.perf_counter()
        r = session().post(base + "/api/v1/challenges/attempt", json={"challenge_id": challenge, "submission": text},
                           headers={"Authorization": "Token " + tok})
        took = time.perf_counter() - t0
        try:
            return took, r.json()["data"]["status"]
        except (ValueError, KeyError):
            return took, f"HTTP {r.status_code}"

    team_path = f"/plugins/unwound_verdict/download/{cid}"

    say(f"== warm-up: {SEQ} static downloads")
    for i, (_, tok) in enumerate(seq_accounts):
        get(A if i % 2 else B, static, tok)
    rss0 = worker_rss()

    say(f"== {SEQ} teams, one at a time: a static download, then the team's first download, same server")
    st_first, uv_first, bad = [], [], 0
    for i, (_, tok) in enumerate(seq_accounts):
        base = A if i % 2 else B
        ts, cs, _ = get(base, static, tok)
        tu, cu, body = get(base, team_path, tok)
        bad += (cs != 200) + (cu != 200 or len(body) != size)
        st_first.append(ts)
        uv_first.append(tu)
        leaked, leaked_team = body, seq_accounts[i][0]
    say(f"== the same teams again: later downloads")
    st_later, uv_later = [], []
    for i, (_, tok) in enumerate(seq_accounts):
        base = B if i % 2 else A
        ts, cs, _ = get(base, static, tok)
        tu, cu, _ = get(base, team_path, tok)
        bad += (cs != 200) + (cu != 200)
        st_later.append(ts)
        uv_later.append(tu)

    say(f"== {TEAMS} teams at concurrency {CONCURRENCY} across both servers: static, then first downloads")

    def many(path):
        t0 = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(CONCURRENCY) as pool:
            results = list(pool.map(lambda k: get(A if k % 2 else B, path, many_accounts[k][1]) + (k,),
                                    range(len(many_accounts))))
        return time.perf_counter() - t0, results

    st_wall, st_results = many(static)
    uv_wall, uv_results = many(team_path)
    rss1 = worker_rss()
    errors = sum(1 for r in uv_results if r[1] != 200) + sum(1 for r in st_results if r[1] != 200)
    sums = {many_accounts[r[3]][0]: hashlib.sha256(r[2]).hexdigest() for r in uv_results if r[1] == 200}
    recorded = dict(line.split("\t") for line in subprocess.run(
        ["mariadb", "--no-defaults", "-S", shape["SOCK"], "-u", "root", "-N", "-B", "ctfd", "-e",
         f"SELECT team_id, archive_sha256 FROM unwound_verdict_files WHERE challenge_id = {cid} AND team_id IS NOT NULL"],
        capture_output=True, text=True, check=True).stdout.splitlines())
    as_recorded = sum(1 for tid, h in sums.items() if recorded.get(str(tid)) == h)

    # Proven: each file unpacked and solved, and its checker accepts the answer.
    say(f"== solving the {len(sums)} files")
    answers, accepted = set(), 0
    scratch = os.path.join(OUT, "solve")
    os.makedirs(scratch, exist_ok=True)
    for r in uv_results:
        if r[1] != 200:
            continue
        with tarfile.open(fileobj=io.BytesIO(r[2])) as t:
            data = t.extractfile("checker").read()
        path = os.path.join(scratch, "checker")
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
        a = subprocess.run([SOLVE, path], capture_output=True, text=True).stdout.strip()
        ran = subprocess.run([path], input=a + "\n", capture_output=True, text=True).stdout
        accepted += ran == a + "\nyes \n1"
        answers.add(a)

    # Memory: the plugin's import, in a fresh create_app() with and without
    # it, and what serving team files added to each worker over the run.
    os.makedirs(os.path.join(RUN, "bare"), exist_ok=True)
    sh("cp", "-a", os.path.join(RUN, "a", "ctfd"), os.path.join(RUN, "bare", "ctfd"))
    sh("rm", "-rf", os.path.join(RUN, "bare", "ctfd", "CTFd", "plugins", "unwound_verdict"))
    probe = """
from CTFd import create_app
app = create_app()
print([l for l in open('/proc/self/status') if l.startswith('VmRSS:')][0].split()[1])
"""
    loaded = [int(ctfd_python(probe).stdout.split()[-1]) for _ in range(3)]
    bare = [int(ctfd_python(probe, folder="bare").stdout.split()[-1]) for _ in range(3)]
    import_kib = statistics.median(loaded) - statistics.median(bare)
    growth = {pid: rss1[pid] - rss0[pid] for pid in rss1 if pid in rss0}

    # ------------------------------------------------------------ submissions
    say("== submissions: 3 unwound_verdict challenges, and the standard one with a static flag")
    admin.patch(A + "/api/v1/configs", json={"incorrect_submissions_per_min": "1000000"})
    flag = PATTERN.replace("?", "s")
    admin.post(A + "/api/v1/flags", json={"challenge": sid, "content": flag, "type": "static", "data": ""})
    challenges = [cid]
    for name in ("Unwound Verdict 2", "Unwound Verdict 3"):
        r = admin.post(A + "/api/v1/challenges", json={"name": name, "category": "rev", "description": "d", "value": 500,
                                                       "state": "visible", "type": "unwound_verdict", "pattern": PATTERN})
        challenges.append(r.json()["data"]["id"])
    fingerprint = subprocess.run(
        ["mariadb", "--no-defaults", "-S", shape["SOCK"], "-u", "root", "-N", "-B", "ctfd", "-e",
         "SELECT value FROM config WHERE `key` = 'unwound_verdict_key_fingerprint'"],
        capture_output=True, text=True, check=True).stdout.strip()
    wrong = PATTERN.replace("?", "0")  # every gate lets it through: variants derives every identity
    ROUNDS = 100

    def db(query):
        return subprocess.run(["mariadb", "--no-defaults", "-S", shape["SOCK"], "-u", "root", "-N", "-B", "ctfd"],
                              input=query, capture_output=True, text=True, check=True).stdout.split()

    # The first challenge keeps 50 of the files made above (the one traced
    # below among them); the others' identities are inserted as having files.
    made = db(f"SELECT id FROM unwound_verdict_files WHERE challenge_id = {cid} AND identity <> "
              f"'ctfd:c{cid}:t{leaked_team}' ORDER BY id")
    db(f"DELETE FROM unwound_verdict_files WHERE id IN ({','.join(made[49:])})")
    have = {c: int(db(f"SELECT COUNT(*) FROM unwound_verdict_files WHERE challenge_id = {c}")[0]) for c in challenges}
    wrong_p50 = {}
    for identities in (50, 1000, 5000):
        rows = ",".join(f"('ctfd:c{c}:t{1000000 + k}', {c}, {1000000 + k}, '{os.urandom(32).hex()}', "
                        f"'{os.urandom(32).hex()}', '{PATTERN}', '{fingerprint}')"
                        for c in challenges for k in range(have[c], identities))
        db("INSERT INTO unwound_verdict_files (identity, challenge_id, team_id, checker_sha256, archive_sha256, "
           "pattern, key_fingerprint) VALUES " + rows)
        have = {c: identities for c in challenges}
        assert db("SELECT COUNT(*) FROM unwound_verdict_files") == [str(3 * identities)]
        st, uv = [], []
        for i in range(ROUNDS):
            base, tok = (A if i % 2 else B), seq_accounts[i % SEQ][1]
            ts, ss = attempt(base, sid, wrong, tok)
            tu, su = attempt(base, challenges[i % 3], wrong, tok)
            bad += (ss != "incorrect") + (su != "incorrect")
            st.append(ts)
            uv.append(tu)
        wrong_p50[identities] = (statistics.median(uv), statistics.median(st))
        say(f"   {identities} identities with files in each of 3 challenges: wrong submission p50 "
            f"{statistics.median(uv) * 1000:.1f} ms vs static {statistics.median(st) * 1000:.1f} ms")
    per_identity = (wrong_p50[5000][0] - wrong_p50[50][0]) / ((5000 - 50) * 3)

    say(f"== correct submissions: {ROUNDS} teams, each its own flag, beside the static flag")
    st_right, uv_right = [], []
    for i, (tid, tok) in enumerate(seq_accounts[:ROUNDS]):
        own = subprocess.run([os.path.join(plugin, "variants"), "team", "--key", shape["KEY"], "--pattern", PATTERN,
                              "--identity", f"ctfd:c{cid}:t{tid}"], capture_output=True, text=True, check=True).stdout.strip()
        base = A if i % 2 else B
        ts, ss = attempt(base, sid, flag, tok)
        tu, su = attempt(base, cid, own, tok)
        bad += (ss != "correct") + (su != "correct")
        st_right.append(ts)
        uv_right.append(tu)

    say("== 1,000 wrong submissions at concurrency 8 across both servers: what they write under the data folder")

    def data_state():
        state = {}
        for folder, _, names in os.walk(shape["DATA"]):
            for path in [folder] + [os.path.join(folder, n) for n in names]:
                info = os.lstat(path)
                state[path] = (info.st_size, info.st_mtime_ns)
        return state

    before = data_state()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        # (not the first challenge: some of these teams solved it)
        statuses = list(pool.map(lambda k: attempt(A if k % 2 else B, challenges[1 + k % 2], wrong,
                                                   seq_accounts[k % SEQ][1])[1], range(1000)))
    bad += sum(1 for x in statuses if x != "incorrect")
    after = data_state()
    written = sum(after[p][0] for p in after if os.path.isfile(p) and before.get(p) != after[p])
    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))

    say("== the admin's trace of a leaked archive among the 5,000 x 3 identities: as served, and re-packed")
    with tarfile.open(fileobj=io.BytesIO(leaked)) as t:
        checker = t.extractfile("checker").read()
    repacked = io.BytesIO()
    with zipfile.ZipFile(repacked, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("leaked/checker", checker)
    traces = {}
    for name, upload in (("as served", leaked), ("re-packed", repacked.getvalue())):
        times, named = [], set()
        for _ in range(5):
            t0 = time.perf_counter()
            r = admin.post(A + "/api/v1/unwound_verdict/trace", json={"file": base64.b64encode(upload).decode()})
            times.append(time.perf_counter() - t0)
            named.add((r.status_code, (r.json().get("data") or {}).get("verdict")))
        traces[name] = (statistics.median(times), named)

    # ------------------------------------------------------------ figures
    def ms(x):
        return f"{x * 1000:.1f} ms"

    p50 = statistics.median(uv_first) / statistics.median(st_first)
    p99 = percentile(uv_first, 99) / percentile(st_first, 99)
    l50 = statistics.median(uv_later) / statistics.median(st_later)
    l99 = percentile(uv_later, 99) / percentile(st_later, 99)
    wall = uv_wall / st_wall
    added = import_kib + max(growth.values())
    say("")
    say(f"CTFd plugin figures: 2 servers x 4 gevent workers, {size}-byte files, one run")
    say(f"  first download    p50 {ms(statistics.median(uv_first))} vs static {ms(statistics.median(st_first))}: "
        f"{p50:.2f}x (goal <= 2x)")
    say(f"                    p99 {ms(percentile(uv_first, 99))} vs static {ms(percentile(st_first, 99))}: {p99:.2f}x")
    say(f"  later downloads   p50 {ms(statistics.median(uv_later))} vs static {ms(statistics.median(st_later))}: "
        f"{l50:.2f}x (goal <= 1.3x)")
    say(f"                    p99 {ms(percentile(uv_later, 99))} vs static {ms(percentile(st_later, 99))}: {l99:.2f}x")
    say(f"  {TEAMS} teams, concurrency {CONCURRENCY}: {uv_wall:.2f} s vs {TEAMS} static downloads {st_wall:.2f} s: "
        f"{wall:.2f}x (goal <= 3x)")
    say(f"                    errors {errors + bad}; distinct files {len(set(sums.values()))}/{TEAMS}; "
        f"as recorded {as_recorded}/{TEAMS}; solved and accepted {accepted}/{TEAMS}, distinct answers {len(answers)}")
    say(f"  memory            the plugin's import {import_kib / 1024:.1f} MiB (create_app() {statistics.median(loaded) / 1024:.1f}"
        f" vs {statistics.median(bare) / 1024:.1f} MiB without it); a worker's growth over the run, most "
        f"{max(growth.values()) / 1024:.1f} MiB, median {statistics.median(growth.values()) / 1024:.1f} MiB")
    say(f"                    adds at most {added / 1024:.1f} MiB to a worker's own RSS (goal <= 30 MiB)")
    say("  wrong submission p50, with identities that have files in each of 3 challenges:")
    for identities, (uv, st) in wrong_p50.items():
        say(f"                    {identities:>5}: {ms(uv)} vs static {ms(st)}: {uv / st:.2f}x (goal <= 1.5x)")
    say(f"                    each added identity: {per_identity * 1e6:.2f} us (goal <= 1 us)")
    right = statistics.median(uv_right) / statistics.median(st_right)
    say(f"  correct submission p50 {ms(statistics.median(uv_right))} vs static {ms(statistics.median(st_right))}: "
        f"{right:.2f}x (goal <= 1.5x)")
    say(f"  1,000 wrong submissions wrote {written} bytes under the data folder (goal 0); paths changed: {changed}")
    for name, (took, named) in traces.items():
        say(f"  admin trace of a leaked archive, {name}, among 5,000 x 3 identities: {took:.3f} s "
            f"(goal <= 1 s): {sorted(named)}")
    ok = (p50 <= 2 and l50 <= 1.3 and wall <= 3 and errors + bad == 0 and len(set(sums.values())) == TEAMS
          and as_recorded == TEAMS and accepted == TEAMS and len(answers) == TEAMS and added <= 30 * 1024
          and all(uv / st <= 1.5 for uv, st in wrong_p50.values()) and per_identity <= 1e-6 and right <= 1.5
          and written == 0 and not changed and all(t <= 1 and n == {(200, "team")} for t, n in traces.values()))
    say("every goal met" if ok else "a goal was missed")
    status = 0 if ok else 1
finally:
    sh("bash", SHAPE, "stop", RUN, stdout=subprocess.DEVNULL)
sys.exit(status)
