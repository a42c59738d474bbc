"""A team's own file: who gets it, the same bytes every time, kept where no
export or player sees it."""
import hashlib
import os
import shutil
import subprocess

import pytest

from conftest import PATTERN, PLAYER_LINE, VARIANTS
from CTFd.models import Files, Teams, Users, db
from CTFd.utils import set_config
from tests.helpers import ctftime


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


def ban_user(event, name, team):
    with event.app.app_context():
        Users.query.filter_by(name=name).first().banned = True
        db.session.commit()


def ban_team(event, name, team):
    with event.app.app_context():
        Teams.query.filter_by(id=team).first().banned = True
        db.session.commit()


def hide(event, name, team, cid):
    with event.app.app_context():
        from CTFd.models import Challenges
        Challenges.query.filter_by(id=cid).first().state = "hidden"
        db.session.commit()


def lock_behind(event, name, team, cid):
    with event.app.app_context():
        from CTFd.models import Challenges
        Challenges.query.filter_by(id=cid).first().requirements = {"prerequisites": [cid + 100]}
        other = Challenges(id=cid + 100, name="first", category="c", description="d", value=1, state="visible")
        db.session.add(other)
        db.session.commit()


def end_event(event, name, team, cid):
    with event.app.app_context():
        set_config("start", "1000")
        set_config("end", "2000")


def require_verified(event, name, team, cid):
    with event.app.app_context():
        set_config("verify_emails", True)


def leave_team(event, name, team, cid):
    with event.app.app_context():
        Users.query.filter_by(name=name).first().team_id = None
        db.session.commit()


@pytest.mark.parametrize("refusal", [
    lambda e, n, t, c: ban_user(e, n, t), lambda e, n, t, c: ban_team(e, n, t), hide, lock_behind,
    end_event, require_verified, leave_team, "anonymous"],
    ids=["banned user", "banned team", "hidden", "prerequisite", "after the event", "unverified", "no team", "not logged in"])
def test_who_gets_no_file(event, refusal):
    cid = event.challenge()
    team, (name,) = event.team("red")
    if refusal == "anonymous":
        with event.app.test_client() as c:
            r = event.download(c, cid)
    else:
        refusal(event, name, team, cid)
        with event.login(name) as c:
            r = event.download(c, cid)
    assert r.status_code in (302, 403, 404)
    assert not file_rows(event)
    assert not os.path.isdir(os.path.join(event.data, "files")) or not os.listdir(os.path.join(event.data, "files"))
