"""Fixtures of the plugin's tests: a CTFd app from CTFd's own test helpers
with the plugin loaded, its data folder, and the challenge and accounts a
test needs.  CTFD_T names the CTFd that assemble.sh made (PYTHONPATH holds
it)."""
import base64
import io
import json
import os
import shutil
import subprocess
import tarfile

import pytest

from CTFd.config import TestingConfig
from CTFd.models import Challenges, Fails, Teams, Users, db
from CTFd.utils import set_config
from tests.helpers import create_ctfd, destroy_ctfd, gen_team, gen_user, login_as_user

T = os.environ["CTFD_T"]
VARIANTS = os.path.join(T, "variants", "variants")
SOLVE = os.environ.get("SOLVE") or os.path.join(T, "b", "tools", "solve")
PATTERN = "ctfx{????????????_unwound_by_the_team20??}"
PLAYER_LINE = "this file could not be made; the organizers have been told"


class Event:
    """One CTFd app with the plugin, and what a test does with it."""

    def __init__(self, app, data):
        self.app = app
        self.data = data

    def admin(self):
        return login_as_user(self.app, name="admin")

    def make_challenge(self, pattern=PATTERN, **fields):
        with self.admin() as client:
            body = {"name": "uv", "category": "rev", "description": "d", "value": 500,
                    "state": "visible", "type": "unwound_verdict", "pattern": pattern}
            body.update(fields)
            r = client.post("/api/v1/challenges", json=body)
            return r

    def challenge(self, **fields):
        r = self.make_challenge(**fields)
        assert r.status_code == 200, r.get_json()
        return r.get_json()["data"]["id"]

    def team(self, name, members=1):
        """A team with MEMBERS users; returns (team id, [user names])."""
        with self.app.app_context():
            team = gen_team(db, name=name, email=name + "@examplectf.com", member_count=members)
            return team.id, [u.name for u in team.members]

    def user(self, name):
        with self.app.app_context():
            return gen_user(db, name=name, email=name + "@examplectf.com").id

    def login(self, name):
        return login_as_user(self.app, name=name)

    def download(self, client, cid):
        return client.get(f"/plugins/unwound_verdict/download/{cid}")

    def submit(self, client, cid, text):
        r = client.post("/api/v1/challenges/attempt", json={"challenge_id": cid, "submission": text})
        return r.get_json()["data"]

    def leaks(self):
        with self.admin() as client:
            return client.get("/api/v1/unwound_verdict/leaks", json={}).get_json()["data"]

    def fingerprint(self):
        from CTFd.utils import get_config
        with self.app.app_context():
            return get_config("unwound_verdict_key_fingerprint")

    def faults(self):
        from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFault
        with self.app.app_context():
            return [f.reason for f in UnwoundVerdictFault.query.order_by(UnwoundVerdictFault.id)]


def unpack_checker(archive_bytes, folder):
    with tarfile.open(fileobj=io.BytesIO(archive_bytes)) as tar:
        member = next(m for m in tar.getmembers() if m.name.rsplit("/", 1)[-1] == "checker")
        data = tar.extractfile(member).read()
    path = os.path.join(folder, "checker")
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)
    return path


def solve(checker, *flags):
    done = subprocess.run([SOLVE, *flags, checker], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1].strip()


@pytest.fixture
def make_event(tmp_path):
    """make_event(user_mode="teams", **config): a CTFd app with the plugin
    and a data folder of its own in tmp_path."""
    apps = []

    def make(user_mode="teams", **config):
        data = str(tmp_path / "uv-data")
        settings = {"UNWOUND_VERDICT_DATA": data, "UNWOUND_VERDICT_VARIANTS": VARIANTS,
                    "UPLOAD_FOLDER": str(tmp_path / "uploads"), "LOG_FOLDER": str(tmp_path / "logs")}
        settings.update(config)
        cls = type("PluginTestConfig", (TestingConfig,), settings)
        app = create_ctfd(user_mode=user_mode, enable_plugins=True, config=cls)
        apps.append(app)
        return Event(app, data)

    yield make
    for app in apps:
        destroy_ctfd(app)


@pytest.fixture
def event(make_event):
    return make_event()


@pytest.fixture
def two_teams(event, tmp_path):
    """A challenge and two teams that downloaded and solved their files."""
    cid = event.challenge()
    teams = {}
    for name in ("red", "blue"):
        tid, (member,) = event.team(name)
        with event.login(member) as c:
            archive = event.download(c, cid).data
        folder = tmp_path / name
        folder.mkdir()
        checker = unpack_checker(archive, str(folder))
        teams[name] = {"id": tid, "member": member, "archive": archive, "checker": checker,
                       "answer": solve(checker), "identity": f"ctfd:c{cid}:t{tid}"}
    return cid, teams
