"""Saving the challenge type: what it proves first, and what it shows."""
import os
import stat

import pytest
import yaml

from conftest import PATTERN, T, VARIANTS
from CTFd.models import Challenges, Users


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return str(path)


@pytest.mark.parametrize("case", ["short pattern", "no ? in it", "variants missing", "variants not executable", "variants refuses"])
def test_saving_is_refused_with_the_line_of_variants(make_event, tmp_path, case):
    pattern = PATTERN
    config = {}
    if case == "short pattern":
        pattern, line = "ctfx{abc}", "variants: PATTERN is 9 bytes long"
    elif case == "no ? in it":
        pattern, line = PATTERN.replace("?", "a"), "variants:"
    elif case == "variants missing":
        config["UNWOUND_VERDICT_VARIANTS"] = str(tmp_path / "nowhere" / "variants")
        line = "variants is missing"
    elif case == "variants not executable":
        path = tmp_path / "variants"
        path.write_text("#!/bin/sh\n")
        os.chmod(path, 0o644)
        config["UNWOUND_VERDICT_VARIANTS"] = str(path)
        line = "cannot be run"
    else:
        config["UNWOUND_VERDICT_VARIANTS"] = write_program(
            tmp_path / "variants", f'#!/bin/sh\n[ "$1" = team ] && {{ echo "variants: the proof failed" >&2; exit 2; }}\nexec {VARIANTS} "$@"\n')
        line = "variants: the proof failed"
    event = make_event(**config)
    r = event.make_challenge(pattern=pattern)
    assert r.status_code == 500
    errors = r.get_json()["errors"][""]
    assert len(errors) == 1 and line in errors[0] and "\n" not in errors[0]
    with event.app.app_context():
        assert Challenges.query.count() == 0


OTHER_PATTERN = PATTERN.replace("20??", "19??")


def file_records(event):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
    with event.app.app_context():
        return sorted((r.identity, r.archive_sha256) for r in UnwoundVerdictFile.query)


def fields(event, cid):
    with event.app.app_context():
        c = Challenges.query.filter_by(id=cid).first()
        return {"name": c.name, "value": c.value, "state": c.state, "pattern": c.pattern}


def test_a_new_pattern_is_proven_and_drops_files_no_player_has(event):
    cid = event.challenge()
    with event.admin() as admin:
        assert event.download(admin, cid).status_code == 200   # a preview is no file handed out
        r = admin.patch(f"/api/v1/challenges/{cid}", json={"pattern": "short"})
        assert r.status_code == 500 and "variants:" in r.get_json()["errors"][""][0]
        r = admin.patch(f"/api/v1/challenges/{cid}", json={"pattern": OTHER_PATTERN})
        assert r.status_code == 200, r.get_json()
    assert fields(event, cid)["pattern"] == OTHER_PATTERN and file_records(event) == []


def test_a_pattern_change_is_refused_whole_once_a_file_is_out(event):
    cid = event.challenge()
    _, (name,) = event.team("red")
    with event.login(name) as c:
        first = event.download(c, cid).data
    before, records = fields(event, cid), file_records(event)
    with event.admin() as admin:
        # ctfcli's sync sends every field, the state hidden among them.
        r = admin.patch(f"/api/v1/challenges/{cid}",
                        json={"name": "renamed", "value": 1, "state": "hidden", "pattern": OTHER_PATTERN})
    assert r.status_code == 400
    [line] = r.get_json().values()
    assert r.get_json() == {"message": line} and "\n" not in line
    assert line.startswith("1 file of this challenge is out") and PATTERN in line and "start over" in line
    assert fields(event, cid) == before and file_records(event) == records
    with event.login(name) as c:
        assert event.download(c, cid).data == first
    # The same pattern (as ctfcli sends it, in any white space) syncs the rest.
    with event.admin() as admin:
        r = admin.patch(f"/api/v1/challenges/{cid}", json={"name": "renamed", "value": 1, "pattern": " " + PATTERN})
    assert r.status_code == 200, r.get_json()
    assert fields(event, cid) == dict(before, name="renamed", value=1) and file_records(event) == records


def start_over(admin, cid, nonce=None):
    with admin.session_transaction() as sess:
        nonce = nonce or sess["nonce"]
    return admin.post("/admin/unwound_verdict/start_over", data={"nonce": nonce, "challenge_id": cid})


def test_start_over_forgets_the_files_records_who_and_when_and_frees_the_pattern(event):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictStartOver
    cid = event.challenge()
    _, (red,) = event.team("red")
    _, (blue,) = event.team("blue")
    for name in (red, blue):
        with event.login(name) as c:
            event.download(c, cid)
    with event.admin() as admin:
        page = admin.get("/admin/unwound_verdict").data.decode()
        assert "start over" in page and "new answer" in page   # what players lose, said beside it
        assert start_over(admin, cid, nonce="wrong").status_code == 403
        r = start_over(admin, cid)
        assert r.status_code == 200 and "2 files" in r.data.decode().split('uv-message">', 1)[1]
        assert admin.patch(f"/api/v1/challenges/{cid}", json={"pattern": OTHER_PATTERN}).status_code == 200
        page = admin.get("/admin/unwound_verdict").data.decode()
    assert file_records(event) == []
    with event.app.app_context():
        admin_id = Users.query.filter_by(name="admin").first().id
        [row] = UnwoundVerdictStartOver.query.all()
        assert (row.challenge_id, row.user_id, row.files) == (cid, admin_id, 2) and row.date
    [shown] = [line for line in page.splitlines() if 'class="uv-start-over"' in line]
    assert f'<a href="/admin/challenges/{cid}">uv</a>' in shown and f'<a href="/admin/users/{admin_id}">admin</a>' in shown
    assert str(row.date)[:16] in shown
    with event.login(red) as c:
        assert event.download(c, cid).status_code == 200
    assert len(file_records(event)) == 1


def test_the_ctfcli_folder_makes_this_challenge_type(event):
    with open(os.path.join(T, "b", "ctfd", "challenge", "challenge.yml")) as f:
        challenge_yml = yaml.safe_load(f)
    assert challenge_yml["type"] == "unwound_verdict" and "flags" not in challenge_yml and "files" not in challenge_yml
    # ctfcli 0.1.8 posts the top-level keys with extra: merged in.
    body = {k: challenge_yml[k] for k in ("name", "category", "description", "value", "type")}
    body.update(challenge_yml["extra"])
    r = event.make_challenge(**body)
    assert r.status_code == 200, r.get_json()
    assert r.get_json()["data"]["pattern"] == challenge_yml["extra"]["pattern"]


def test_players_never_see_the_pattern(event):
    cid = event.challenge()
    _, (name,) = event.team("red")
    with event.login(name) as c:
        data = c.get(f"/api/v1/challenges/{cid}", json={}).get_json()["data"]
    assert "pattern" not in data and PATTERN not in data["view"]
