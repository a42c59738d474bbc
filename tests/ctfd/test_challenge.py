"""Saving the challenge type: what it proves first, and what it shows."""
import os
import stat

import pytest
import yaml

from conftest import PATTERN, T, VARIANTS
from CTFd.models import Challenges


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


def test_changing_the_pattern_is_proven_and_drops_the_files_made(event):
    cid = event.challenge()
    _, (name,) = event.team("red")
    with event.login(name) as c:
        first = event.download(c, cid).data
    with event.admin() as admin:
        r = admin.patch(f"/api/v1/challenges/{cid}", json={"pattern": "short"})
        assert r.status_code == 500 and "variants:" in r.get_json()["errors"][""][0]
        r = admin.patch(f"/api/v1/challenges/{cid}", json={"pattern": PATTERN.replace("20??", "19??")})
        assert r.status_code == 200, r.get_json()
    with event.login(name) as c:
        again = event.download(c, cid).data
    assert again and again != first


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
