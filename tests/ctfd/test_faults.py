"""Each fault gives the player one line with HTTP 503, the admin page its
reason, and serves nothing half-written."""
import base64
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PATTERN, PLAYER_LINE, T, VARIANTS, solve, unpack_checker
from CTFd.models import Challenges, db
from CTFd.utils import set_config


def program(path, text):
    path.write_text(text)
    os.chmod(path, 0o755)
    return str(path)


def break_variants_missing(event, tmp_path):
    event.app.config["UNWOUND_VERDICT_VARIANTS"] = str(tmp_path / "gone")
    return "variants is missing"


def break_variants_unrunnable(event, tmp_path):
    path = tmp_path / "variants"
    path.write_text("not a program")
    os.chmod(path, 0o755)
    event.app.config["UNWOUND_VERDICT_VARIANTS"] = str(path)
    return "variants cannot be run"


def break_variants_killed(event, tmp_path):
    # A variants killed while it runs (the kernel's OOM killer, an admin's kill -9).
    event.app.config["UNWOUND_VERDICT_VARIANTS"] = program(tmp_path / "variants", textwrap.dedent(f"""\
        #!/bin/sh
        case "$1" in team|submission) kill -9 $$;; esac
        exec {VARIANTS} "$@"
        """))
    return "variants was killed by signal 9"


def break_key_open_to_others(event, tmp_path):
    os.chmod(os.path.join(event.data, "key"), 0o644)
    return "readable or writable by others"


def break_key_unreadable(event, tmp_path):
    key = os.path.join(event.data, "key")
    os.remove(key)
    os.mkdir(key)
    return "is not a regular file"


def break_named_key_absent(event, tmp_path):
    event.app.config["UNWOUND_VERDICT_KEY"] = str(tmp_path / "no-key")
    return "does not exist"


def break_other_servers_key(event, tmp_path):
    with event.app.app_context():
        set_config("unwound_verdict_key_fingerprint", "0123456789abcdef")
    return "is not the key the event recorded"


def break_pattern(event, tmp_path):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictChallenge
    with event.app.app_context():
        UnwoundVerdictChallenge.query.first().pattern = "ctfx{short}"
        db.session.commit()
    return "variants: PATTERN"


def break_proof(event, tmp_path):
    # A variants whose --out folder is not the file it says it proved.
    event.app.config["UNWOUND_VERDICT_VARIANTS"] = program(tmp_path / "variants", textwrap.dedent(f"""\
        #!/bin/sh
        case " $* " in *" --out "*)
          {VARIANTS} "$@" || exit $?
          for a; do last=$a; done
          echo extra >> "$last/checker.tar.gz";;
        *) exec {VARIANTS} "$@";;
        esac
        """))
    return "is not the file variants proved"


def break_proof_refused(event, tmp_path):
    event.app.config["UNWOUND_VERDICT_VARIANTS"] = program(tmp_path / "variants", textwrap.dedent(f"""\
        #!/bin/sh
        case " $* " in *" --out "*) echo "variants: the stamped checker does not accept its answer" >&2; exit 2;;
        *) exec {VARIANTS} "$@";;
        esac
        """))
    return "variants: the stamped checker does not accept its answer"


@pytest.mark.parametrize("fault", [
    break_variants_missing, break_variants_unrunnable, break_variants_killed, break_key_open_to_others, break_key_unreadable,
    break_named_key_absent, break_other_servers_key, break_pattern, break_proof, break_proof_refused],
    ids=lambda f: f.__name__[len("break_"):])
def test_a_fault_is_one_line_to_the_player_and_its_reason_to_the_admin(event, tmp_path, fault):
    cid = event.challenge()
    _, (name,) = event.team("red")
    reason = fault(event, tmp_path)
    with event.login(name) as c:
        r = event.download(c, cid)
        assert (r.status_code, r.data.decode()) == (503, PLAYER_LINE + "\n")
        attempt = event.submit(c, cid, "ctfx{aaaaaaaaaaaa_unwound_by_the_team2011}")
    assert attempt["status"] == "incorrect"
    # Checking a flag makes no file: only the faults of the key or variants
    # reach it (no file made under a pattern that is not one accepts it, so
    # that flag is wrong without a run).
    answers_fail = fault not in (break_proof, break_proof_refused, break_pattern)
    assert ("organizers have been told" in attempt["message"]) == answers_fail
    faults = event.faults()
    assert faults and reason in faults[-1] and all("\n" not in f and "Traceback" not in f for f in faults)
    files = os.path.join(event.data, "files")
    assert not os.path.isdir(files) or not os.listdir(files)
    with event.admin() as admin:
        page = admin.get("/admin/unwound_verdict").data.decode()
    assert reason.split(":")[0] in page
    # A fault costs the player no attempt.
    from CTFd.models import Fails
    with event.app.app_context():
        assert Fails.query.count() == (0 if answers_fail else 1)


def test_each_route_answers_a_fault_in_its_callers_form(event):
    """A player's download gets one line and the reason is recorded; an
    admin gets the reason itself: on the page, as the manifest route's
    text, or in the API's JSON error, and nothing more is recorded."""
    cid = event.challenge()
    _, (name,) = event.team("red")
    break_key_open_to_others(event, None)
    with event.login(name) as c:
        r = event.download(c, cid)
    assert (r.status_code, r.mimetype, r.data.decode()) == (503, "text/plain", PLAYER_LINE + "\n")
    [reason] = event.faults()
    assert "readable or writable by others" in reason
    with event.admin() as admin:
        with admin.session_transaction() as sess:
            nonce = sess["nonce"]
        page = admin.post("/admin/unwound_verdict", data={"nonce": nonce, "file": (io.BytesIO(b"x"), "x")},
                          content_type="multipart/form-data")
        manifest = admin.post("/admin/unwound_verdict/manifest", data={"nonce": nonce, "challenge_id": cid})
        api = admin.post("/api/v1/unwound_verdict/trace", json={"name": "x", "file": base64.b64encode(b"x").decode()})
    assert page.status_code == 200
    assert page.data.decode().split('uv-message">', 1)[1].split("</div>", 1)[0] == reason
    assert (manifest.status_code, manifest.mimetype, manifest.data.decode()) == (503, "text/plain", reason + "\n")
    assert (api.status_code, api.get_json()) == (503, {"success": False, "errors": {"": [reason]}})
    assert event.faults() == [reason]


def test_an_unexpected_error_making_a_file_is_one_line_to_the_player(event, monkeypatch):
    from CTFd.plugins.unwound_verdict import engine

    cid = event.challenge()
    _, (name,) = event.team("red")

    def broken_stamp(*args, **kwargs):
        raise KeyError("a bug")

    monkeypatch.setattr(engine, "stamp", broken_stamp)
    with event.login(name) as c:
        r = event.download(c, cid)
    assert (r.status_code, r.data.decode()) == (503, PLAYER_LINE + "\n")
    assert event.faults() == ["unexpected KeyError while making the file"]


FULL_DISK = textwrap.dedent("""\
    import os, sys
    sys.path.insert(0, os.path.dirname(sys.argv[1]))
    from conftest import Event, PLAYER_LINE, VARIANTS
    from CTFd.config import TestingConfig
    from tests.helpers import create_ctfd, gen_team, login_as_user
    from CTFd.models import db
    data = sys.argv[2]
    cls = type("C", (TestingConfig,), {"UNWOUND_VERDICT_DATA": data, "UNWOUND_VERDICT_VARIANTS": VARIANTS,
                                      "UPLOAD_FOLDER": data + "-uploads"})
    event = Event(create_ctfd(user_mode="teams", enable_plugins=True, config=cls), data)
    # The test stamp of saving fits: the 2 MiB disk holds one file, not two.
    cid = event.challenge()
    with event.app.app_context():
        name = gen_team(db, name="red", member_count=1).members[0].name
    filler = os.path.join(data, "filler")
    try:
        with open(filler, "wb") as f:
            while True:
                f.write(b"x" * 65536)
                f.flush()
    except OSError:
        pass
    with event.login(name) as c:
        r = event.download(c, cid)
    print(r.status_code, r.data.decode().strip())
    print("FAULT", event.faults()[-1])
    print("FILES", os.listdir(os.path.join(data, "files")))
    """)


def test_a_full_disk_on_a_first_download(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    script = tmp_path / "full_disk.py"
    script.write_text(FULL_DISK)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conftest.py")
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=4m,mode=0700 tmpfs "$2" && exec /usr/bin/python3 "$1" "$3" "$2"',
         "sh", str(script), str(data), here],
        capture_output=True, text=True, timeout=200)
    if done.returncode != 0 and "unshare" in done.stderr and "Operation not permitted" in done.stderr:
        pytest.skip("no mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.strip().splitlines()
    assert f"503 {PLAYER_LINE}" in lines, done.stdout
    fault = next(l for l in lines if l.startswith("FAULT"))
    assert "No space left" in fault or "no room" in fault or "space" in fault, fault
    assert "FILES []" in lines


def test_a_lock_held_too_long_is_a_fault_not_a_wait_for_ever(tmp_path, monkeypatch):
    # Another process holds the identity's lock; the request gives up after
    # LOCK_WAIT with one line, and never blocks its worker in flock.
    from CTFd.plugins.unwound_verdict import engine

    settings = engine.Settings(variants=VARIANTS, data=str(tmp_path), key="", key_named=False, upload_folder="")
    engine.prepare_data(settings)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl,os,sys,time\n"
         "fd=os.open(sys.argv[1],os.O_RDWR|os.O_CREAT,0o600)\n"
         "fcntl.flock(fd,fcntl.LOCK_EX)\nprint('held',flush=True)\ntime.sleep(30)",
         os.path.join(str(tmp_path), "locks", "ctfd_c1_t1.lock")],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        monkeypatch.setattr(engine, "LOCK_WAIT", 0.2)
        with pytest.raises(engine.Fault, match="was held for more than"):
            with engine.locked(settings, "ctfd:c1:t1"):
                pass
    finally:
        holder.kill()
        holder.wait()
    with engine.locked(settings, "ctfd:c1:t1"):
        pass  # free again once its holder is gone


def run_in_a_mount_namespace(tmp_path, script, mounts):
    """SCRIPT (Python, run with conftest.py's folder, the data folder and a
    work folder as its arguments) inside a mount namespace of its own, where
    the shell commands MOUNTS ($1 the data folder) ran first; its stdout's
    JSON.  Never the real disk: every mount is a tmpfs of the test's own."""
    data, work = tmp_path / "data", tmp_path / "work"
    data.mkdir()
    work.mkdir()
    path = tmp_path / "script.py"
    path.write_text(textwrap.dedent(script))
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", f'{mounts} && exec /usr/bin/python3 "$0" "$2" "$1" "$3"',
         str(path), str(data), here, str(work)],
        capture_output=True, text=True, timeout=250)
    if done.returncode != 0 and "unshare" in done.stderr and "Operation not permitted" in done.stderr:
        pytest.skip("no mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


EVENT_IN_A_NAMESPACE = """\
    import base64, json, os, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    from conftest import Event, PATTERN, VARIANTS, solve, unpack_checker
    from CTFd.config import TestingConfig
    from tests.helpers import create_ctfd, gen_team
    from CTFd.models import Fails, db
    data, work = sys.argv[2], sys.argv[3]
    config = type("C", (TestingConfig,), {"UNWOUND_VERDICT_DATA": data, "UNWOUND_VERDICT_VARIANTS": VARIANTS,
                                         "UPLOAD_FOLDER": work + "/uploads"})
    event = Event(create_ctfd(user_mode="teams", enable_plugins=True, config=config), data)
    cid = event.challenge()
    members, answers, archives = {}, {}, {}
    for name in ("red", "blue", "green"):
        with event.app.app_context():
            members[name] = gen_team(db, name=name, email=name + "@examplectf.com", member_count=1).members[0].name
    for name in ("red", "blue"):
        with event.login(members[name]) as c:
            archives[name] = event.download(c, cid).data
        os.makedirs(os.path.join(work, name))
        answers[name] = solve(unpack_checker(archives[name], os.path.join(work, name)))


    def nonce(admin):
        with admin.session_transaction() as sess:
            return sess["nonce"]
"""


def test_a_read_only_data_folder_still_judges_and_records_every_submission(tmp_path):
    said = run_in_a_mount_namespace(tmp_path, EVENT_IN_A_NAMESPACE + """
    subprocess.run(["mount", "-o", "remount,ro", data], check=True)
    out = {}
    with event.login(members["red"]) as c:
        out["submitted"] = [event.submit(c, cid, text)["status"]
                            for text in (answers["blue"], PATTERN.replace("?", "0"), "short", answers["red"])]
    with event.login(members["green"]) as c:
        r = event.download(c, cid)
        out["download"] = [r.status_code, r.data.decode()]
    with event.admin() as admin:
        out["page"] = admin.get("/admin/unwound_verdict").status_code
        r = admin.post("/admin/unwound_verdict/manifest", data={"nonce": nonce(admin), "challenge_id": cid})
        out["manifest"] = [r.status_code, answers["red"] in r.data.decode()]
        r = admin.post("/api/v1/unwound_verdict/trace", json={"file": base64.b64encode(archives["blue"]).decode()})
        out["trace"] = [r.status_code, r.get_json()]
    out["leaks"] = [(l["kind"], l["what"]) for l in event.leaks()]
    out["faults"] = event.faults()
    with event.app.app_context():
        out["fails"] = Fails.query.count()
    print(json.dumps(out))
    """, 'mount -t tmpfs -o size=16m,mode=0700 tmpfs "$1"')
    assert said["submitted"] == ["incorrect", "incorrect", "incorrect", "correct"]
    assert said["leaks"] == [["leak", "flag"]] and said["fails"] == 3
    assert said["download"] == [503, PLAYER_LINE + "\n"]
    assert said["page"] == 200 and said["manifest"] == [200, True]
    status, reply = said["trace"]
    assert status == 503 and "Read-only file system" in reply["errors"][""][0]
    [fault] = said["faults"]  # the download's: an admin is told in the reply
    assert "Read-only file system" in fault


def test_a_data_folder_of_two_filesystems_is_refused_in_one_line(tmp_path):
    said = run_in_a_mount_namespace(tmp_path, EVENT_IN_A_NAMESPACE + """
    from CTFd.plugins.unwound_verdict import engine
    from CTFd.plugins.unwound_verdict.config import settings
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", os.path.join(data, "tmp")], check=True)
    out = {}
    with event.login(members["green"]) as c:
        r = event.download(c, cid)
        out["download"] = [r.status_code, r.data.decode()]
    with event.login(members["red"]) as c:
        out["submitted"] = event.submit(c, cid, answers["blue"])["status"]
    out["faults"] = event.faults()
    out["leaks"] = len(event.leaks())
    # A server that starts on it says so once it has loaded the plugin.
    again = Event(create_ctfd(user_mode="teams", enable_plugins=True, config=config), data)
    out["at load"] = again.faults()
    # A rename across them, should one come after the check: the same line.
    engine.check_data = lambda settings: None
    with event.app.app_context():
        try:
            engine.stamp(settings(), PATTERN, "ctfd:c9:t9", os.path.join(data, "files", "ctfd_c9_t9"))
        except engine.Fault as e:
            out["rename"] = e.reason
    print(json.dumps(out))
    """, 'mount -t tmpfs -o size=32m,mode=0700 tmpfs "$1"')
    line = "must be one filesystem, and tmp is on another"
    assert said["download"] == [503, PLAYER_LINE + "\n"] and line in said["faults"][-1]
    assert said["submitted"] == "incorrect" and said["leaks"] == 1
    assert len(said["at load"]) == 1 and line in said["at load"][0]
    assert "must be one filesystem, and files is on another" in said["rename"]


def test_a_missing_data_folder_with_a_named_key_still_judges_submissions(make_event, tmp_path):
    key = tmp_path / "event.key"
    subprocess.run([VARIANTS, "new-key", str(key)], check=True, capture_output=True)
    event = make_event(UNWOUND_VERDICT_KEY=str(key))
    cid = event.challenge()
    answers = {}
    members = {}
    for name in ("red", "blue"):
        _, (members[name],) = event.team(name)
        with event.login(members[name]) as c:
            answers[name] = solve(unpack_checker(event.download(c, cid).data, str(tmp_path)))
    # A data folder that is gone and cannot be made again.
    (tmp_path / "plain-file").write_text("")
    event.app.config["UNWOUND_VERDICT_DATA"] = str(tmp_path / "plain-file" / "data")
    with event.login(members["red"]) as c:
        assert event.submit(c, cid, answers["blue"])["status"] == "incorrect"
        assert event.submit(c, cid, answers["red"])["status"] == "correct"
    _, (green,) = event.team("green")
    with event.login(green) as c:
        r = event.download(c, cid)
    assert (r.status_code, r.data.decode()) == (503, PLAYER_LINE + "\n")
    assert "cannot be made: Not a directory" in event.faults()[-1]
    assert [l["kind"] for l in event.leaks()] == ["leak"]
