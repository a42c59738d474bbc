"""A team's own file: who gets it, the same bytes every time, kept where no
export or player sees it."""
import hashlib
import html
import io
import os
import re
import shutil
import stat
import subprocess
import time

import pytest
from itsdangerous.timed import TimestampSigner
from itsdangerous.url_safe import URLSafeTimedSerializer
from werkzeug.datastructures import FileStorage

from conftest import PATTERN, PLAYER_LINE, VARIANTS, solve, unpack_checker
from CTFd.models import Challenges, Files, Solves, Teams, Users, db
from CTFd.utils import set_config
from CTFd.utils.security.signing import serialize


def file_rows(event):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
    with event.app.app_context():
        return {r.identity: (r.archive_sha256, r.first_download) for r in UnwoundVerdictFile.query}


def test_one_file_a_team_and_the_same_bytes_for_each_member(event):
    cid = event.challenge()
    red, (alice, bob) = event.team("red", members=2)
    blue, (carol,) = event.team("blue")
    with event.login(alice) as c:
        r = event.download(c, cid)
    assert r.status_code == 200
    assert r.headers["Content-Disposition"] == 'attachment; filename="checker.tar.gz"'
    assert r.headers["Cache-Control"] == "private, no-store"
    with event.login(bob) as c:
        assert event.download(c, cid).data == r.data
    with event.login(carol) as c:
        other = event.download(c, cid).data
    assert other and other != r.data
    rows = file_rows(event)
    assert set(rows) == {f"ctfd:c{cid}:t{red}", f"ctfd:c{cid}:t{blue}"}
    assert rows[f"ctfd:c{cid}:t{red}"][0] == hashlib.sha256(r.data).hexdigest()
    # A team's folder keeps what is served, and no unpacked checker.
    for identity in rows:
        assert os.listdir(folder_of(event, identity)) == ["checker.tar.gz"]
    assert all(first is not None for _, first in rows.values())
    # The view shows the link and, now that it exists, the file's SHA-256.
    with event.login(alice) as c:
        view = c.get(f"/api/v1/challenges/{cid}", json={}).get_json()["data"]["view"]
    assert f"/plugins/unwound_verdict/download/{cid}" in view
    assert hashlib.sha256(r.data).hexdigest() in view


def folder_of(event, identity):
    return os.path.join(event.data, "files", identity.replace(":", "_"))


def test_each_file_is_made_from_the_base_checkers_prepared_state_kept_in_the_data_folder(event, tmp_path):
    cid = event.challenge()  # saving it stamped a test file, which kept the state
    prepared = os.path.join(event.data, "prepared")
    [kept] = os.listdir(prepared)
    assert kept.endswith(".prepared") and stat.S_IMODE(os.stat(prepared).st_mode) == 0o700
    before = os.stat(os.path.join(prepared, kept))
    answers = []
    for name in ("red", "blue"):
        _, (member,) = event.team(name)
        with event.login(member) as c:
            archive = event.download(c, cid).data
        (tmp_path / name).mkdir()
        answers.append(solve(unpack_checker(archive, str(tmp_path / name))))
    # Read, not made again: the same file, untouched; and it holds no answer.
    after = os.stat(os.path.join(prepared, kept))
    assert os.listdir(prepared) == [kept] and (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    with open(os.path.join(prepared, kept), "rb") as f:
        body = f.read()
    assert not any(answer.encode() in body for answer in answers)


def stamped(tmp_path, identity, pattern=PATTERN, key=None):
    """A folder as `variants team --out` makes it, under KEY (a new one
    unless named) and PATTERN."""
    if key is None:
        key = str(tmp_path / "other.key")
        subprocess.run([VARIANTS, "new-key", key], check=True, capture_output=True)
    out = str(tmp_path / "made")
    subprocess.run([VARIANTS, "team", "--key", key, "--pattern", pattern, "--identity", identity, "--out", out],
                   check=True, capture_output=True)
    return out


@pytest.mark.parametrize("leftover", ["another key", "another pattern", "half made", "the unpacked checker alone"])
def test_a_folder_on_disk_that_does_not_prove_itself_is_made_again_never_adopted(event, tmp_path, leftover):
    cid = event.challenge()
    red, (alice,) = event.team("red")
    identity = f"ctfd:c{cid}:t{red}"
    key = os.path.join(event.data, "key")
    if leftover == "another key":
        planted = stamped(tmp_path, identity)
    elif leftover == "another pattern":
        planted = stamped(tmp_path, identity, pattern=PATTERN.replace("20??", "19??"), key=key)
    else:
        planted = stamped(tmp_path, identity, key=key)
        if leftover == "half made":
            archive = os.path.join(planted, "checker.tar.gz")
            os.truncate(archive, os.path.getsize(archive) // 2)
        else:
            os.remove(os.path.join(planted, "checker.tar.gz"))
    planted_bytes = {name: open(os.path.join(planted, name), "rb").read() for name in os.listdir(planted)}
    os.makedirs(os.path.dirname(folder_of(event, identity)), mode=0o700, exist_ok=True)
    shutil.move(planted, folder_of(event, identity))
    with event.login(alice) as c:
        served = event.download(c, cid).data
    assert served not in planted_bytes.values()
    assert file_rows(event)[identity][0] == hashlib.sha256(served).hexdigest()
    assert os.listdir(folder_of(event, identity)) == ["checker.tar.gz"]
    with open(os.path.join(folder_of(event, identity), "checker.tar.gz"), "rb") as f:
        assert f.read() == served
    # The same file as a team's file made with nothing left on disk.
    with event.login(alice) as c:
        shutil.rmtree(os.path.join(event.data, "files"))
        assert event.download(c, cid).data == served


@pytest.mark.parametrize("field", ["pattern", "key_fingerprint"])
def test_a_record_made_under_another_pattern_or_key_is_not_served(event, field):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
    cid = event.challenge()
    red, (alice,) = event.team("red")
    fingerprint = event.fingerprint()
    with event.login(alice) as c:
        assert event.download(c, cid).status_code == 200
        with event.app.app_context():
            row = UnwoundVerdictFile.query.one()
            assert (row.pattern, row.key_fingerprint) == (PATTERN, fingerprint)
            setattr(row, field, "x")
            db.session.commit()
        r = event.download(c, cid)
    assert (r.status_code, r.data.decode()) == (503, PLAYER_LINE + "\n")
    assert "made under another pattern or key" in event.faults()[-1]


def test_a_claim_dropped_while_its_file_is_made_records_and_serves_nothing(event, monkeypatch):
    """As when the pattern changes while a first download is made: that
    file is removed, and the next download makes the new pattern's."""
    from CTFd.plugins.unwound_verdict import engine
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictChallenge, UnwoundVerdictFile
    cid = event.challenge()
    red, (alice,) = event.team("red")
    stamp = engine.stamp
    made = []

    def stamp_while_the_pattern_changes(settings, pattern, identity, folder):
        made.append(stamp(settings, pattern, identity, folder))
        UnwoundVerdictFile.query.filter_by(identity=identity).delete()
        UnwoundVerdictChallenge.query.filter_by(id=cid).one().pattern = PATTERN.replace("20??", "19??")
        db.session.commit()
        return made[-1]

    monkeypatch.setattr(engine, "stamp", stamp_while_the_pattern_changes)
    with event.login(alice) as c:
        r = event.download(c, cid)
        assert (r.status_code, r.data.decode()) == (503, PLAYER_LINE + "\n")
        assert "was dropped while its file was made" in event.faults()[-1]
        assert not os.path.exists(folder_of(event, f"ctfd:c{cid}:t{red}"))
        monkeypatch.setattr(engine, "stamp", stamp)
        again = event.download(c, cid).data
    assert hashlib.sha256(again).hexdigest() != made[0]["archive_sha256"]
    assert file_rows(event)[f"ctfd:c{cid}:t{red}"][0] == hashlib.sha256(again).hexdigest()


def test_the_view_shows_no_sum_before_the_first_download(event):
    cid = event.challenge()
    _, (alice,) = event.team("red")
    with event.login(alice) as c:
        view = c.get(f"/api/v1/challenges/{cid}", json={}).get_json()["data"]["view"]
    assert f"/plugins/unwound_verdict/download/{cid}" in view and "unwound-verdict-sha256" not in view


def test_names_change_nothing_and_files_stay_out_of_uploads_and_files_rows(event, tmp_path):
    cid = event.challenge()
    red, (alice,) = event.team("red")
    with event.login(alice) as c:
        before = event.download(c, cid).data
    with event.app.app_context():
        Teams.query.filter_by(id=red).first().name = "blue"
        Users.query.filter_by(name=alice).first().name = "bob"
        db.session.commit()
        assert Files.query.count() == 0
    with event.login("bob") as c:
        assert event.download(c, cid).data == before
    uploads = tmp_path / "uploads"
    assert not uploads.exists() or not any(p.is_file() for p in uploads.rglob("*"))
    key = os.path.join(event.data, "key")
    assert os.stat(key).st_mode & 0o777 == 0o600


def test_a_lost_file_is_made_again_byte_for_byte(event):
    """As on a new host after an import: the records stay, the files do not."""
    import shutil
    cid = event.challenge()
    _, (alice,) = event.team("red")
    with event.login(alice) as c:
        before = event.download(c, cid).data
        shutil.rmtree(os.path.join(event.data, "files"))
        assert event.download(c, cid).data == before
        # A file changed on disk is not served: it is made again from the key.
        folder = next(p for p in os.scandir(os.path.join(event.data, "files")))
        with open(os.path.join(folder.path, "checker.tar.gz"), "ab") as f:
            f.write(b"tampered")
        assert event.download(c, cid).data == before


def test_a_file_made_again_that_differs_from_the_record_is_refused(event):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
    cid = event.challenge()
    red, (alice,) = event.team("red")
    fingerprint = event.fingerprint()
    with event.app.app_context():
        db.session.add(UnwoundVerdictFile(identity=f"ctfd:c{cid}:t{red}", challenge_id=cid, team_id=red, archive_sha256="0" * 64,
                                          pattern=PATTERN, key_fingerprint=fingerprint))
        db.session.commit()
    with event.login(alice) as c:
        r = event.download(c, cid)
    assert r.status_code == 503
    assert "differs from the recorded one" in event.faults()[-1]


def test_user_mode_gives_each_user_a_file(make_event):
    event = make_event(user_mode="users")
    cid = event.challenge()
    uid = event.user("solo")
    with event.login("solo") as c:
        assert event.download(c, cid).status_code == 200
    assert list(file_rows(event)) == [f"ctfd:c{cid}:u{uid}"]


def test_an_admin_previews_as_a_test_identity(event):
    cid = event.challenge()
    with event.admin() as c:
        r = event.download(c, cid)
    assert r.status_code == 200
    rows = file_rows(event)
    assert list(rows) == [f"ctfd:c{cid}:admin"] and rows[f"ctfd:c{cid}:admin"][1] is None


# ---------------------------------------------------------------- CTFd's rules
#
# Each rule is set, and the download must answer as CTFd answers for the
# same account: its challenge API (GET /api/v1/challenges/<id>) for the
# challenge's state, prerequisites and e-mail verification, and views.files
# (a CTFd file of a standard challenge) for visibility, the event's time,
# bans and tokens.  Each is asked with the player's session, and with the
# link's token and no session (as `wget LINK` asks).

class Rules:
    """An event with the plugin's challenge, a standard challenge holding
    one CTFd file, and the player alice of team red, with both links as
    alice's views gave them."""

    def __init__(self, event):
        self.event = event
        self.cid = event.challenge()
        self.team, (self.name,) = event.team("red")
        with event.app.app_context():
            std = Challenges(name="std", category="c", description="d", value=1, state="visible", type="standard")
            db.session.add(std)
            db.session.commit()
            self.sid = std.id
            from CTFd.utils.uploads import upload_file
            upload_file(file=FileStorage(io.BytesIO(b"a CTFd file"), filename="f.txt"), challenge_id=self.sid,
                        type="challenge")
            self.user_id = Users.query.filter_by(name=self.name).first().id
        with event.login(self.name) as c:
            self.link = our_link(c, self.cid)
            self.ctfd_link = c.get(f"/api/v1/challenges/{self.sid}", json={}).get_json()["data"]["files"][0]

    def ours(self, via, link=None):
        link = link or self.link
        if via == "token":
            with self.event.app.test_client() as c:
                return c.get(link)
        with self.event.login(self.name) as c:
            return c.get(link)

    def ctfd(self, via, against):
        if against == "files":
            if via == "token":
                with self.event.app.test_client() as c:
                    return c.get(self.ctfd_link).status_code == 200
            with self.event.login(self.name) as c:
                return c.get(self.ctfd_link).status_code == 200
        with self.event.login(self.name) as c:
            r = c.get(f"/api/v1/challenges/{self.cid}", json={})
            return r.status_code == 200 and r.get_json()["data"]["type"] != "hidden"

    def set(self, **config):
        with self.event.app.app_context():
            for k, v in config.items():
                set_config(k, v)

    def challenge(self, **fields):
        with self.event.app.app_context():
            c = Challenges.query.filter_by(id=self.cid).first()
            for k, v in fields.items():
                setattr(c, k, v)
            db.session.commit()

    def prerequisites(self, count, solved):
        with self.event.app.app_context():
            ids = []
            for n in range(count):
                c = Challenges(name=f"first{n}", category="c", description="d", value=1, state="visible")
                db.session.add(c)
                db.session.commit()
                ids.append(c.id)
            for c in ids[:solved]:
                db.session.add(Solves(user_id=self.user_id, team_id=self.team, challenge_id=c, ip="127.0.0.1",
                                      provided="x"))
            db.session.commit()
        return ids

    def account(self, model, **fields):
        with self.event.app.app_context():
            row = model.query.filter_by(id=self.user_id if model is Users else self.team).first()
            for k, v in fields.items():
                setattr(row, k, v)
            db.session.commit()


def our_link(client, cid):
    view = client.get(f"/api/v1/challenges/{cid}", json={}).get_json()["data"]["view"]
    return html.unescape(re.search(r'class="btn btn-info unwound-verdict-link" href="([^"]+)"', view).group(1))


def signed_long_ago(payload, secret):
    """PAYLOAD signed as CTFd signs its file tokens, an hour and a minute ago."""
    class Earlier(TimestampSigner):
        def get_timestamp(self):
            return int(time.time()) - 3660
    return URLSafeTimedSerializer(secret, signer=Earlier).dumps(payload)


def expire_tokens(r):
    secret = r.event.app.config["SECRET_KEY"]
    ours = signed_long_ago({"unwound_verdict": {"user_id": r.user_id, "team_id": r.team, "challenge_id": r.cid}}, secret)
    with r.event.app.app_context():
        file_id = Files.query.filter_by(type="challenge").first().id
    theirs = signed_long_ago({"user_id": r.user_id, "team_id": r.team, "file_id": file_id}, secret)
    r.link = r.link.split("?")[0] + "?token=" + ours
    r.ctfd_link = r.ctfd_link.split("?")[0] + "?token=" + theirs


def alter_tokens(r):
    def altered(link):
        base, token = link.split("?token=")
        payload, rest = token.split(".", 1)
        return base + "?token=" + payload[:-2] + ("A" if payload[-2] != "A" else "B") + payload[-1] + "." + rest
    r.link, r.ctfd_link = altered(r.link), altered(r.ctfd_link)


NOW = int(time.time())
RULES = [
    # name, rule, answered as, (allowed)
    ("visible", lambda r: None, "files"),
    ("hidden", lambda r: r.challenge(state="hidden"), "api"),
    ("locked", lambda r: r.challenge(state="locked"), "api"),
    ("one of two prerequisites solved",
     lambda r: r.challenge(requirements={"prerequisites": r.prerequisites(2, solved=1)}), "api"),
    ("both prerequisites solved",
     lambda r: r.challenge(requirements={"prerequisites": r.prerequisites(2, solved=2)}), "api"),
    ("a prerequisite that no longer exists",
     lambda r: r.challenge(requirements={"prerequisites": r.prerequisites(1, solved=1) + [999]}), "api"),
    ("an unverified e-mail", lambda r: r.set(verify_emails=True), "api"),
    ("a verified e-mail", lambda r: (r.set(verify_emails=True), r.account(Users, verified=True)), "api"),
    ("challenges for admins only", lambda r: r.set(challenge_visibility="admins"), "files"),
    ("challenges public", lambda r: r.set(challenge_visibility="public"), "files"),
    ("before the event", lambda r: r.set(start=str(NOW + 3600)), "files"),
    ("after the event", lambda r: r.set(start="1000", end="2000"), "files"),
    ("after the event, view_after_ctf", lambda r: r.set(start="1000", end="2000", view_after_ctf=True), "files"),
    ("paused", lambda r: r.set(paused=True), "files"),
    ("a banned user", lambda r: r.account(Users, banned=True), "files"),
    ("a banned team", lambda r: r.account(Teams, banned=True), "files"),
    ("an expired link", expire_tokens, "files"),
    ("an altered link", alter_tokens, "files"),
]


@pytest.mark.parametrize("via", ["session", "token"])
@pytest.mark.parametrize("name,rule,against", RULES, ids=[r[0] for r in RULES])
def test_the_download_keeps_ctfds_rules(event, name, rule, against, via):
    r = Rules(event)
    rule(r)
    expected = r.ctfd(via, against)
    got = r.ours(via)
    assert (got.status_code == 200) == expected, (name, via, got.status_code, got.data[:200])
    if expected:
        assert got.data[:2] == b"\x1f\x8b"
        assert list(file_rows(event)) == [f"ctfd:c{r.cid}:t{r.team}"]
    else:
        assert not file_rows(event) and not os.listdir(os.path.join(event.data, "files"))


def test_the_link_works_without_a_session_for_its_own_account_only(event):
    r = Rules(event)
    blue, (bob,) = event.team("blue")
    with event.login(bob) as c:
        bobs_link = our_link(c, r.cid)
        bobs_file = c.get(bobs_link).data
    assert r.ours("token").data == r.ours("session").data != bobs_file
    assert r.ours("token", bobs_link).data == bobs_file     # wget of bob's link: bob's file
    refused = r.ours("session", bobs_link)                  # alice with bob's link
    assert refused.status_code == 403 and not refused.data.startswith(b"\x1f\x8b")
    # Another challenge's link opens no file of this one.
    with event.app.app_context():
        other = serialize({"unwound_verdict": {"user_id": r.user_id, "team_id": r.team, "challenge_id": r.cid + 1}})
    assert r.ours("token", r.link.split("?")[0] + "?token=" + other).status_code == 403
    # A member who left the team has a link to its file no more.
    r.account(Users, team_id=blue)
    assert r.ours("token").status_code == 403
    with event.login(r.name) as c:
        assert c.get(our_link(c, r.cid)).data == bobs_file
    # A token of CTFd's own file links opens no team's file, and ours no CTFd file.
    ctfd_token = r.ctfd_link.split("?token=")[1]
    assert r.ours("token", r.link.split("?")[0] + "?token=" + ctfd_token).status_code == 403
    with event.app.test_client() as c:
        assert c.get(r.ctfd_link.split("?")[0] + "?token=" + r.link.split("?token=")[1]).status_code == 403


def test_only_get_makes_or_counts_a_file(event):
    r = Rules(event)
    with event.app.test_client() as c:
        head = c.head(r.link)
    assert head.status_code == 200 and head.headers["Content-Disposition"] == 'attachment; filename="checker.tar.gz"'
    assert not file_rows(event) and not os.listdir(os.path.join(event.data, "files"))
    assert r.ours("token").status_code == 200
    [(_, first)] = file_rows(event).values()
    with event.app.test_client() as c:
        assert c.head(r.link).status_code == 200
    assert list(file_rows(event).values()) == [(_, first)]


@pytest.mark.parametrize("who", ["no team", "not logged in"])
def test_who_gets_no_file(event, who):
    cid = event.challenge()
    _, (name,) = event.team("red")
    if who == "no team":
        with event.app.app_context():
            Users.query.filter_by(name=name).first().team_id = None
            db.session.commit()
        with event.login(name) as c:
            r = event.download(c, cid)
        assert (r.status_code, r.data) == (403, b"join a team to get its file\n")
    else:
        with event.app.test_client() as c:
            r = event.download(c, cid)
        assert r.status_code == 302 and "/login" in r.headers["Location"]
    assert not file_rows(event)


# ---------------------------------------------------------------- who downloaded what

def downloads(event):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictDownload
    with event.app.app_context():
        return [(d.user_id, d.identity, d.first, d.ip, bool(d.date))
                for d in UnwoundVerdictDownload.query.order_by(UnwoundVerdictDownload.id)]


def test_each_download_is_recorded_by_user_and_a_later_one_costs_one_insert_and_no_lock(event, monkeypatch):
    from sqlalchemy import event as sql_event
    from CTFd.plugins.unwound_verdict import engine

    cid = event.challenge()
    red, (alice, bob) = event.team("red", members=2)
    with event.app.app_context():
        ids = {u.name: u.id for u in Users.query}
    identity = f"ctfd:c{cid}:t{red}"
    with event.login(alice) as c:
        first = event.download(c, cid).data
    with event.admin() as admin:
        event.download(admin, cid)              # a preview is no player's download
    assert downloads(event) == [(ids[alice], identity, True, "127.0.0.1", True)]

    def no_lock(*args, **kwargs):
        raise AssertionError("a later download took a lock")

    monkeypatch.setattr(engine, "locked", no_lock)
    statements = []
    with event.login(bob) as c:
        with event.app.app_context():
            engine_ = db.engine
        listen = lambda conn, cursor, text, *rest: statements.append(text)
        sql_event.listen(engine_, "before_cursor_execute", listen)
        try:
            assert event.download(c, cid).data == first
        finally:
            sql_event.remove(engine_, "before_cursor_execute", listen)
    writes = [t for t in statements if t.split()[0] in ("INSERT", "UPDATE", "DELETE") and "unwound_verdict" in t]
    assert len(writes) == 1 and writes[0].startswith("INSERT INTO unwound_verdict_downloads"), writes
    assert downloads(event)[1:] == [(ids[bob], identity, False, "127.0.0.1", True)]
