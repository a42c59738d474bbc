"""The admin's trace of an uploaded file and the manifest download, from
the key and the records alone: one run of variants each, and no answer
on disk while it runs; an upload over the cap refused before it is read."""
import base64
import hashlib
import io
import json
import os

import pytest

from conftest import PATTERN, solve, unpack_checker


def answers_on_disk(data, answers):
    """The files under DATA that hold any of ANSWERS."""
    found = []
    if data is None:
        return found
    for folder, _, names in os.walk(data):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                body = f.read()
            found += [os.path.join(folder, name) for a in answers if a.encode() in body]
    return found


@pytest.fixture
def runs(monkeypatch):
    """Each run of variants: its verb, and the files under the data folder
    that held an answer while it ran (watch["data"], watch["answers"])."""
    from CTFd.plugins.unwound_verdict import engine

    watch = {"runs": [], "data": None, "answers": []}
    run = engine._run

    def watched(argv, stdin, timeout):
        watch["runs"].append((argv[1], answers_on_disk(watch["data"], watch["answers"])))
        return run(argv, stdin, timeout)

    monkeypatch.setattr(engine, "_run", watched)
    return watch


def nonce_of(admin):
    with admin.session_transaction() as sess:
        return sess["nonce"]


def test_a_trace_names_the_identity_among_every_challenge_in_one_run_from_the_key(event, two_teams, runs, tmp_path):
    cid, teams = two_teams
    other = event.challenge(name="second")
    _, (green,) = event.team("green")
    with event.login(green) as c:
        archive = event.download(c, other).data
    green_answer = solve(unpack_checker(archive, str(tmp_path)))
    runs.update(data=event.data, answers=[t["answer"] for t in teams.values()] + [green_answer], runs=[])
    with event.admin() as admin:
        page = admin.post("/admin/unwound_verdict", data={"nonce": nonce_of(admin), "file": (io.BytesIO(archive), "x")},
                          content_type="multipart/form-data").data.decode()
        r = admin.post("/api/v1/unwound_verdict/trace", json={"file": base64.b64encode(teams["blue"]["archive"]).decode()})
    assert f"ctfd:c{other}:t" in page.split("uv-trace", 1)[1]
    data = r.get_json()["data"]
    assert (data["verdict"], data["team"], data["challenge_id"]) == ("team", teams["blue"]["identity"], cid)
    assert "folder" not in data and "line" not in data
    assert runs["runs"] == [("trace", []), ("trace", [])]
    assert os.listdir(os.path.join(event.data, "tmp")) == []


def test_the_manifest_is_one_run_from_the_key_of_the_files_made(event, two_teams, runs):
    from CTFd.models import db
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile

    cid, teams = two_teams
    with event.app.app_context():  # a claim whose file is not made yet
        db.session.add(UnwoundVerdictFile(identity=f"ctfd:c{cid}:t99", challenge_id=cid, team_id=99))
        db.session.commit()
    runs.update(data=event.data, answers=[t["answer"] for t in teams.values()], runs=[])
    with event.admin() as admin:
        r = admin.post("/admin/unwound_verdict/manifest", data={"nonce": nonce_of(admin), "challenge_id": cid})
    manifest = json.loads(r.data)
    assert sorted((t["team"], t["answer"], t["archive_sha256"]) for t in manifest["teams"]) == sorted(
        (t["identity"], t["answer"], hashlib.sha256(t["archive"]).hexdigest()) for t in teams.values())
    assert runs["runs"] == [("manifest", [])]
    assert os.listdir(os.path.join(event.data, "tmp")) == []


def post_upload(admin, route, size):
    body = os.urandom(size)
    if route == "api":
        return admin.post("/api/v1/unwound_verdict/trace", json={"file": base64.b64encode(body).decode()})
    return admin.post("/admin/unwound_verdict", data={"nonce": nonce_of(admin), "file": (io.BytesIO(body), "x")},
                      content_type="multipart/form-data")


def said(r, route):
    if route == "api":
        return r.status_code, r.get_json()["errors"]["file"][0]
    return r.status_code, r.data.decode().split('uv-message">', 1)[1].split("</div>", 1)[0]


@pytest.mark.parametrize("route", ["page", "api"])
@pytest.mark.parametrize("case", [
    # (setting, value, upload size, the line names)
    ("UNWOUND_VERDICT_UPLOAD_CAP", "4096", 200 << 10, "over UNWOUND_VERDICT_UPLOAD_CAP of 4096 bytes"),
    ("UNWOUND_VERDICT_UPLOAD_CAP", "4096", 5000, "over UNWOUND_VERDICT_UPLOAD_CAP of 4096 bytes"),
    ("MAX_CONTENT_LENGTH", 8192, 200 << 10, "over MAX_CONTENT_LENGTH of 8192 bytes"),
], ids=["by its length", "within the room of its length", "Flask's cap"])
def test_an_upload_over_the_cap_is_one_line_and_no_run(make_event, runs, route, case):
    setting, value, size, line = case
    event = make_event(**{setting: value})
    event.challenge()
    runs.update(data=event.data, runs=[])
    with event.admin() as admin:
        status, text = said(post_upload(admin, route, size), route)
    assert line in text and "\n" not in text
    assert status == (413 if route == "api" else 200)
    assert runs["runs"] == []


def test_an_upload_over_the_cap_is_refused_before_it_is_read(make_event):
    event = make_event(UNWOUND_VERDICT_UPLOAD_CAP="4096")

    class Unread(io.RawIOBase):
        read_from = []

        def readable(self):
            return True

        def seekable(self):
            return True

        def seek(self, offset, whence=0):
            return 0

        def readinto(self, buffer):
            self.read_from.append(len(buffer))
            raise AssertionError("the upload was read")

    for route, content_type in (("/admin/unwound_verdict", "multipart/form-data; boundary=x"),
                                ("/api/v1/unwound_verdict/trace", "application/json")):
        with event.admin() as admin:
            r = admin.post(route, input_stream=Unread(), content_type=content_type,
                           environ_overrides={"CONTENT_LENGTH": str(1 << 30)}, headers={"CSRF-Token": nonce_of(admin)})
        assert r.status_code in (200, 413) and b"over UNWOUND_VERDICT_UPLOAD_CAP" in r.data
    assert Unread.read_from == []
