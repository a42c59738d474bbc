"""Flags: the account's own answer, another team's (a leak), and an input
the own file accepts that is not the flag (a near miss); and the admin's
view of them."""
import base64
import hashlib
import inspect
import io
import os
import tarfile

import pytest

from conftest import PATTERN, VARIANTS, solve, unpack_checker
from CTFd.models import Fails, Solves, db


def plugin_table_values(event):
    from CTFd.plugins.unwound_verdict import models
    values = []
    with event.app.app_context():
        for model in models.TABLES:
            for row in model.query.all():
                values += [str(getattr(row, c.name)) for c in model.__table__.columns]
    return values


def test_own_answer_is_correct_after_strip_and_another_teams_is_a_leak(event, two_teams):
    cid, teams = two_teams
    red, blue = teams["red"], teams["blue"]
    assert red["answer"] != blue["answer"]
    with event.login(red["member"]) as c:
        leaked = event.submit(c, cid, blue["answer"])
        assert leaked == {"status": "incorrect", "message": "Incorrect"}
        assert event.submit(c, cid, "  " + red["answer"] + "\n")["status"] == "correct"
    [leak] = event.leaks()
    with event.app.app_context():
        fail = Fails.query.one()
    assert (leak["kind"], leak["what"], leak["owner_identity"], leak["owner_challenge_id"], leak["owner_team_id"],
            leak["submitter_team_id"]) == ("leak", "flag", blue["identity"], cid, blue["id"], red["id"])
    assert leak["submission_id"] == fail.id and leak["user_id"] == fail.user_id and leak["ip"] == fail.ip and leak["date"]
    # The plugin's tables hold no answer.
    values = plugin_table_values(event)
    assert not any(a in v for a in (red["answer"], blue["answer"]) for v in values)


def test_a_flag_is_its_case_exactly(event, two_teams):
    cid, teams = two_teams
    red = teams["red"]
    with event.login(red["member"]) as c:
        for changed in (red["answer"].swapcase(), red["answer"].upper(), red["answer"].lower()):
            if changed != red["answer"]:
                assert event.submit(c, cid, changed)["status"] == "incorrect", changed
        assert event.submit(c, cid, red["answer"])["status"] == "correct"


def test_a_near_miss_is_told_and_recorded_apart_from_leaks(event, two_teams):
    cid, teams = two_teams
    red = teams["red"]
    other = solve(red["checker"], "--other")
    with event.login(red["member"]) as c:
        told = event.submit(c, cid, other)
        plain = event.submit(c, cid, PATTERN.replace("?", "0"))
    assert told["status"] == "incorrect" and "accepts this input, but it is not the flag" in told["message"]
    assert plain == {"status": "incorrect", "message": "Incorrect"}
    [record] = event.leaks()
    assert (record["kind"], record["what"], record["owner_identity"]) == ("near-miss", "accepted", red["identity"])


def test_an_input_another_teams_file_accepts_is_a_leak(event, two_teams):
    cid, teams = two_teams
    with event.login(teams["red"]["member"]) as c:
        told = event.submit(c, cid, solve(teams["blue"]["checker"], "--other"))
    assert told == {"status": "incorrect", "message": "Incorrect"}
    [record] = event.leaks()
    assert (record["kind"], record["what"], record["owner_identity"]) == ("leak", "accepted", teams["blue"]["identity"])


@pytest.mark.parametrize("case", [
    ("another's flag with more after it", lambda t: t["blue"]["answer"] + "zz", "leak", "flag", "blue"),
    ("another's flag, then another word", lambda t: "\t" + t["blue"]["answer"] + " and more", "leak", "flag", "blue"),
    ("the own flag with more after it", lambda t: t["red"]["answer"] + "0", "near-miss", "flag", "red"),
    ("the own flag, then another word", lambda t: t["red"]["answer"] + " " + t["red"]["answer"], "near-miss", "flag", "red"),
], ids=lambda c: c[0])
def test_what_the_checker_reads_of_a_longer_input_decides_whose_it_is(event, two_teams, case):
    """The checker reads the first 42 bytes of the first word: so does the
    verdict, and only the flag alone is correct."""
    _, made, kind, what, owner = case
    cid, teams = two_teams
    with event.login(teams["red"]["member"]) as c:
        told = event.submit(c, cid, made(teams))
    assert told["status"] == "incorrect"
    assert ("first 42 bytes" in told["message"]) == (kind == "near-miss")
    [record] = event.leaks()
    assert (record["kind"], record["what"], record["owner_identity"]) == (kind, what, teams[owner]["identity"])


def test_a_flag_of_another_challenge_is_recorded_naming_it(event, tmp_path):
    """Whether the own team's or another's: every unwound_verdict challenge's
    identities are asked."""
    first, second = event.challenge(), event.challenge(name="second")
    answers = {}
    for name in ("red", "blue"):
        tid, (member,) = event.team(name)
        with event.login(member) as c:
            for cid in (first, second):
                folder = tmp_path / f"{name}-{cid}"
                folder.mkdir()
                answers[name, cid] = (member, tid, solve(unpack_checker(event.download(c, cid).data, str(folder))))
    red, red_team, red_second = answers["red", second]
    blue_team, blue_second = answers["blue", second][1:]
    with event.login(red) as c:
        assert event.submit(c, first, blue_second) == {"status": "incorrect", "message": "Incorrect"}
        assert event.submit(c, first, red_second) == {"status": "incorrect", "message": "Incorrect"}
        assert event.submit(c, second, red_second)["status"] == "correct"
    leaks = [(l["challenge_id"], l["owner_identity"], l["owner_challenge_id"], l["what"]) for l in event.leaks()]
    assert leaks == [(first, f"ctfd:c{second}:t{blue_team}", second, "flag"),
                     (first, f"ctfd:c{second}:t{red_team}", second, "flag")]


def test_user_mode_answers_are_per_user(make_event, tmp_path):
    event = make_event(user_mode="users")
    cid = event.challenge()
    answers = {}
    for name in ("ann", "ben"):
        event.user(name)
        with event.login(name) as c:
            answers[name] = solve(unpack_checker(event.download(c, cid).data, str(tmp_path)))
    with event.login("ann") as c:
        assert event.submit(c, cid, answers["ben"])["status"] == "incorrect"
        assert event.submit(c, cid, answers["ann"])["status"] == "correct"
    [leak] = event.leaks()
    assert leak["owner_identity"].endswith(":u" + str(leak["owner_user_id"]))


def rewrap(archive):
    """The checker of ARCHIVE in a new archive, in a folder of its own."""
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        member = next(m for m in tar.getmembers() if m.name.endswith("checker"))
        data = tar.extractfile(member).read()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        info = tarfile.TarInfo("leaked-copy/checker")
        info.size = len(data)
        info.mode = 0o755
        tar.addfile(info, io.BytesIO(data))
    return data, out.getvalue()


def test_admin_traces_a_leaked_file_by_page_and_by_api(event, two_teams):
    cid, teams = two_teams
    blue = teams["blue"]
    checker, wrapped = rewrap(blue["archive"])
    with event.admin() as admin:
        r = admin.post("/api/v1/unwound_verdict/trace", json={"name": "renamed.tar.gz", "file": base64.b64encode(wrapped).decode()})
        assert r.status_code == 200, r.get_json()
        assert (r.get_json()["data"]["verdict"], r.get_json()["data"]["team"]) == ("team", blue["identity"])
        with admin.session_transaction() as sess:
            nonce = sess["nonce"]
        page = admin.post("/admin/unwound_verdict", data={"nonce": nonce, "file": (io.BytesIO(checker), "x")},
                          content_type="multipart/form-data").data.decode()
        assert blue["identity"] in page.split("uv-trace", 1)[1]
        assert admin.post("/api/v1/unwound_verdict/trace", json={"name": "x", "file": "%%%"}).status_code == 400
    # Nothing of the trace stays in the data folder.
    assert os.listdir(os.path.join(event.data, "tmp")) == []


@pytest.mark.parametrize("route", ["/admin/unwound_verdict", "/admin/unwound_verdict/manifest",
                                   "/admin/unwound_verdict/start_over"])
def test_admin_actions_need_the_nonce_and_an_admin(event, two_teams, route):
    cid, teams = two_teams
    with event.admin() as admin:
        assert admin.post(route, data={"nonce": "wrong", "challenge_id": cid}).status_code == 403
        # CTFd checks no nonce on a request with an Authorization header: the plugin does.
        for nonce in ({}, {"nonce": "wrong"}):
            r = admin.post(route, data=dict(nonce, challenge_id=cid), headers={"Authorization": "Token none"})
            assert r.status_code == 403 and teams["red"]["answer"].encode() not in r.data
    with event.login(teams["red"]["member"]) as player:
        with player.session_transaction() as sess:
            nonce = sess["nonce"]
        r = player.post(route, data={"nonce": nonce, "challenge_id": cid})
        assert r.status_code in (302, 403) and teams["red"]["answer"].encode() not in r.data
    with event.app.app_context():
        from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
        assert UnwoundVerdictFile.query.count() == 2     # no start over went through


ADMIN_ROUTES = [("GET", "/api/v1/unwound_verdict/leaks"), ("GET", "/api/v1/unwound_verdict/faults"),
                ("GET", "/api/v1/unwound_verdict/progress"), ("POST", "/api/v1/unwound_verdict/trace"),
                ("GET", "/admin/unwound_verdict"), ("GET", "/admin/unwound_verdict/progress")]


@pytest.mark.parametrize("who", ["player", "anonymous"])
@pytest.mark.parametrize("method,route", ADMIN_ROUTES, ids=[r for _, r in ADMIN_ROUTES])
def test_admin_routes_answer_no_one_else(event, two_teams, who, method, route):
    cid, teams = two_teams
    blue = teams["blue"]
    client = event.login(teams["red"]["member"]) if who == "player" else event.app.test_client()
    with client:
        client.get("/")   # a session and its nonce, as a browser has
        # CTFd's test client sends the CSRF nonce a JSON request needs: only
        # the plugin's own check is left.
        body = {"name": "x.tar.gz", "file": base64.b64encode(blue["archive"]).decode()} if method == "POST" else {}
        r = client.open(route, method=method, json=body)
    assert r.status_code in (302, 403), (r.status_code, r.data[:300])
    assert blue["identity"].encode() not in r.data and b'"data"' not in r.data


def test_admin_manifest_and_page_show_the_fingerprint_never_the_key(event, two_teams):
    cid, teams = two_teams
    with open(os.path.join(event.data, "key"), "rb") as f:
        key = f.read()
    fingerprint = hashlib.sha256(hashlib.sha256(key).digest()).hexdigest()[:16]
    with event.admin() as admin:
        with admin.session_transaction() as sess:
            nonce = sess["nonce"]
        page = admin.get("/admin/unwound_verdict").data.decode()
        progress = admin.get("/admin/unwound_verdict/progress").data.decode()
        r = admin.post("/admin/unwound_verdict/manifest", data={"nonce": nonce, "challenge_id": cid})
    assert fingerprint in page and key.hex() not in page and os.path.join(event.data, "key") in page
    assert teams["red"]["identity"] in progress and hashlib.sha256(teams["red"]["archive"]).hexdigest() in progress
    assert r.status_code == 200 and r.headers["Cache-Control"] == "private, no-store"
    assert teams["red"]["answer"] in r.data.decode() and teams["blue"]["answer"] in r.data.decode()
    assert os.listdir(os.path.join(event.data, "tmp")) == []


def test_the_list_of_stopped_submissions_matches_ctfds_attempt_route():
    """Each stop the admin page names is in CTFd 3.8.7's attempt route."""
    from CTFd.api.v1.challenges import ChallengeAttempt
    from CTFd.plugins.unwound_verdict.routes import NEVER_REACH
    source = inspect.getsource(ChallengeAttempt)
    for marker, words in [("during_ctf_time_only", "event's time"), ("ctf_paused()", "paused"),
                          ("require_verified_emails", "unverified"), ('challenge.state == "hidden"', "hidden"),
                          ('challenge.state == "locked"', "locked"), ('"prerequisites"', "prerequisites"),
                          ("max_tries", "maximum attempts"), ("submission_lock", "per-account lock"),
                          ("kpm_limit", "per-minute"), ("already_solved", "after the account has solved"),
                          ("team is None", "no team")]:
        assert marker in source, marker
        assert any(words in line for line in NEVER_REACH), words


MOVED = "your team's file is another"


def test_a_member_who_moved_and_submits_the_old_teams_flag_is_a_move_not_a_leak(event, two_teams, tmp_path):
    cid, teams = two_teams
    red, blue = teams["red"], teams["blue"]
    # Alice, a second member of red, downloads red's file herself; then the
    # admin moves her to blue, and CTFd deletes her submissions.
    with event.app.app_context():
        from CTFd.models import Users
        from tests.helpers import gen_user
        alice = gen_user(db, name="alice", email="alice@examplectf.com")
        alice.team_id = red["id"]
        db.session.commit()
        alice_id = alice.id
    with event.login("alice") as c:
        assert event.download(c, cid).data == red["archive"]
        assert event.submit(c, cid, "ctfx{not_it}")["status"] == "incorrect"
    with event.admin() as admin:
        r = admin.delete(f"/api/v1/teams/{red['id']}/members", json={"user_id": alice_id})
        assert r.status_code == 200, r.get_json()
    with event.app.app_context():
        assert Fails.query.filter_by(user_id=alice_id).count() == 0
        Users.query.filter_by(id=alice_id).first().team_id = blue["id"]
        db.session.commit()
    with event.login("alice") as c:
        told = event.submit(c, cid, red["answer"])
        near = event.submit(c, cid, solve(red["checker"], "--other"))
    assert told["status"] == near["status"] == "incorrect"
    assert MOVED in told["message"] and "download it" in told["message"].lower() and MOVED in near["message"]
    # Blue's own member, who never had red's file, leaks as before.
    with event.login(blue["member"]) as c:
        plain = event.submit(c, cid, red["answer"])
    assert plain == {"status": "incorrect", "message": "Incorrect"}
    with event.app.app_context():
        carol_id = Users.query.filter_by(name=blue["member"]).first().id
    with event.admin() as admin:   # one login: CTFd allows 10 in 5 s
        leaks = admin.get("/api/v1/unwound_verdict/leaks", json={}).get_json()["data"]
        records = [(x["kind"], x["owner_identity"], x["submitter_identity"], x["user_id"]) for x in leaks]
        assert records == [("move", red["identity"], blue["identity"], alice_id)] * 2 + \
            [("leak", red["identity"], blue["identity"], carol_id)]
        assert admin.get("/admin/unwound_verdict").data.decode().count("<td>move</td>") == 2
        # The records outlive CTFd's deletion of her submissions once more.
        assert admin.delete(f"/api/v1/teams/{blue['id']}/members", json={"user_id": alice_id}).status_code == 200
        leaks = admin.get("/api/v1/unwound_verdict/leaks", json={}).get_json()["data"]
    assert [x["kind"] for x in leaks] == ["move", "move", "leak"]
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictDownload
    with event.app.app_context():
        assert UnwoundVerdictDownload.query.filter_by(user_id=alice_id).count() == 1


def data_folder_state(data):
    """Every path under DATA with its size and time of change."""
    state = {}
    for folder, _, names in os.walk(data):
        for name in [""] + names:
            info = os.lstat(os.path.join(folder, name))
            state[os.path.join(folder, name)] = (info.st_size, info.st_mtime_ns, info.st_ctime_ns)
    return state


def test_a_submission_is_one_run_of_variants_that_writes_nothing(event, two_teams, monkeypatch):
    from CTFd.plugins.unwound_verdict import engine

    cid, teams = two_teams
    runs = []
    run = engine._run

    def counted(argv, stdin, timeout):
        runs.append(argv[1])
        return run(argv, stdin, timeout)

    monkeypatch.setattr(engine, "_run", counted)
    before = data_folder_state(event.data)
    with event.login(teams["red"]["member"]) as c:
        for text in (teams["blue"]["answer"], PATTERN.replace("?", "0"), teams["red"]["answer"]):
            event.submit(c, cid, text)
            assert runs[-1:] == ["submission"] and len(runs) == 1, runs
            runs.clear()
    assert data_folder_state(event.data) == before


# Each a submission no file can accept, told without a run: the first word
# is shorter than an answer, or its lead or its tail's fixed bytes differ.
NO_FILE_ACCEPTS = {
    "empty": "",
    "short": "ctfx{nope}",
    "41 bytes": PATTERN.replace("?", "0")[:-1],
    "a short first word, then more": "ctfx{a} " + PATTERN.replace("?", "0"),
    "another lead": PATTERN.replace("?", "0").replace("ctfx", "ctfy"),
    "another tail": PATTERN.replace("?", "0").replace("20", "21"),
    "no closing brace": PATTERN.replace("?", "0")[:-1] + "]",
}


def test_what_no_file_can_accept_is_incorrect_without_a_run_as_variants_would_say(event, two_teams, monkeypatch):
    from CTFd.plugins.unwound_verdict import engine
    from CTFd.plugins.unwound_verdict.config import settings

    cid, teams = two_teams
    red = teams["red"]
    # The same judgement, from variants: for each of these, and for inputs
    # that do fit the gate (which variants alone can judge).
    fits = {"zeros": PATTERN.replace("?", "0"), "after white space": " \n\t" + red["answer"],
            "the answer": red["answer"]}
    with event.app.app_context():
        s = settings()
        records = [{"name": f"c{cid}", "pattern": PATTERN,
                    "identities": [{"identity": t["identity"]} for t in teams.values()]}]
        submitter = {"challenge": f"c{cid}", "identity": red["identity"]}
        for name, text in list(NO_FILE_ACCEPTS.items()) + list(fits.items()):
            assert engine.could_be_an_answer(text, [PATTERN]) == (name in fits), name
            verdict = engine.submission(s, records, text, submitter)
            assert (verdict["verdict"] == "none") == (name not in ("after white space", "the answer")), (name, verdict)
    runs = []
    monkeypatch.setattr(engine, "_run", lambda argv, stdin, timeout: runs.append(argv) or 1 / 0)
    with event.login(red["member"]) as c:
        for name, text in NO_FILE_ACCEPTS.items():
            assert event.submit(c, cid, text) == {"status": "incorrect", "message": "Incorrect"}, name
    assert runs == [] and event.leaks() == []


def test_the_identities_a_worker_keeps_are_read_again_once_a_file_is_made_or_dropped(event, monkeypatch, tmp_path):
    """As on MariaDB, where ids are never given twice: a submission reads
    the identities only when their rows' count or largest id changed."""
    from CTFd.plugins.unwound_verdict import files
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile

    monkeypatch.setattr(files, "_ids_given_once", lambda: True)
    monkeypatch.setattr(files, "_seen", {"rows": None, "owners": {}})
    reads = []
    read = files._read_owners
    monkeypatch.setattr(files, "_read_owners", lambda: reads.append(1) or read())
    cid = event.challenge()
    answers, members, identities = {}, {}, {}
    for name in ("red", "blue"):
        tid, (members[name],) = event.team(name)
        identities[name] = f"ctfd:c{cid}:t{tid}"
        folder = tmp_path / name
        folder.mkdir()
        with event.login(members[name]) as c:
            answers[name] = solve(unpack_checker(event.download(c, cid).data, str(folder)))
            event.submit(c, cid, PATTERN.replace("?", "0"))
            event.submit(c, cid, PATTERN.replace("?", "1"))
    assert len(reads) == 2  # once after each file was made
    with event.login(members["red"]) as c:
        event.submit(c, cid, answers["blue"])
        with event.app.app_context():  # blue's record dropped, as a pattern change drops it
            UnwoundVerdictFile.query.filter_by(identity=identities["blue"]).delete()
            files.db.session.commit()
        event.submit(c, cid, answers["blue"])
    assert len(reads) == 3
    assert [(l["kind"], l["owner_identity"]) for l in event.leaks()] == [("leak", identities["blue"])]
