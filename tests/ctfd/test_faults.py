"""Each fault gives the player one line with HTTP 503, the admin page its
reason, and serves nothing half-written."""
import base64
import datetime
import io
import json
import os
import socket
import subprocess
import sys
import textwrap
import time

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


def break_key_open_to_its_group(event, tmp_path):
    os.chmod(os.path.join(event.data, "key"), 0o640)
    return "readable or writable by others (mode 0640)"


def break_key_unreadable(event, tmp_path):
    key = os.path.join(event.data, "key")
    os.remove(key)
    os.mkdir(key)
    return "is not a regular file"


def break_named_key_absent(event, tmp_path):
    event.app.config["UNWOUND_VERDICT_KEY"] = str(tmp_path / "no-key")
    return "does not exist"


def break_other_servers_key(event, tmp_path):
    # The event recorded another key, and a player has a file made with it.
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
    with event.app.app_context():
        set_config("unwound_verdict_key_fingerprint", "0123456789abcdef")
        db.session.add(UnwoundVerdictFile(identity="ctfd:c1:t99", challenge_id=1, team_id=99, archive_sha256="0" * 64,
                                          first_download=datetime.datetime.utcnow()))
        db.session.commit()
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
    break_variants_missing, break_variants_unrunnable, break_variants_killed, break_key_open_to_others,
    break_key_open_to_its_group, break_key_unreadable,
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


def hold_lock(tmp_path, name, seconds):
    """Another process holding data/locks/NAME for SECONDS."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl,os,sys,time\n"
         "fd=os.open(sys.argv[1],os.O_RDWR|os.O_CREAT,0o600)\n"
         "fcntl.flock(fd,fcntl.LOCK_EX)\nprint('held',flush=True)\ntime.sleep(float(sys.argv[2]))",
         os.path.join(str(tmp_path), "locks", name + ".lock"), str(seconds)],
        stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder


@pytest.mark.parametrize("held", [30, 0.5], ids=["too long", "a while"])
def test_a_lock_is_waited_for_until_its_deadline_and_no_longer(tmp_path, monkeypatch, held):
    # Another process holds the identity's lock; the request waits for it
    # without blocking its worker in flock, and gives up after lock_wait
    # with one line.
    from CTFd.plugins.unwound_verdict import engine

    monkeypatch.setattr(engine, "LOCK_WAIT_MORE", 0)
    settings = engine.Settings(variants=VARIANTS, data=str(tmp_path), key="", key_named=False, upload_folder="",
                               timeout=3)
    engine.prepare_data(settings)
    holder = hold_lock(tmp_path, "ctfd_c1_t1", held)
    try:
        start = time.monotonic()
        if held > settings.lock_wait:
            with pytest.raises(engine.Fault, match="was held for more than 3 s"):
                with engine.locked(settings, "ctfd:c1:t1"):
                    pass
            assert time.monotonic() - start >= 3
        else:
            with engine.locked(settings, "ctfd:c1:t1"):
                assert 0.3 < time.monotonic() - start < 3
    finally:
        holder.kill()
        holder.wait()
    with engine.locked(settings, "ctfd:c1:t1"):
        pass  # free again once its holder is gone


# ---------------------------------------------------------------- where faults go

def test_faults_reach_the_plugins_log_and_the_faults_api_and_repeats_are_one_row(make_event, tmp_path):
    logs = tmp_path / "logs"
    event = make_event(LOG_FOLDER=str(logs))
    cid = event.challenge()
    _, (name,) = event.team("red")
    reason = break_key_open_to_others(event, tmp_path)
    with event.login(name) as c:
        for _ in range(3):
            assert event.download(c, cid).status_code == 503
    with event.admin() as admin:
        body = admin.get("/api/v1/unwound_verdict/faults", json={}).get_json()
        page = admin.get("/admin/unwound_verdict").data.decode()
    [fault] = body["data"]
    assert reason in fault["reason"] and fault["count"] == 3 and fault["first"] < fault["last"]
    assert fault["identity"].startswith(f"ctfd:c{cid}:t")
    assert body["meta"]["pagination"]["total"] == 1
    table = page.split('class="table table-sm uv-faults"', 1)[1].split("</table>", 1)[0]
    assert table.count(reason) == 1 and "3 times" in table
    # The log, as CTFd's submissions log: a file of its own in LOG_FOLDER, every time.
    lines = (logs / "unwound_verdict.log").read_text().splitlines()
    assert len([l for l in lines if reason in l and fault["identity"] in l]) == 3
    # Another reason is a row of its own, listed first as the latest.
    break_variants_missing(event, tmp_path)
    os.chmod(os.path.join(event.data, "key"), 0o600)
    with event.login(name) as c:
        event.download(c, cid)
    with event.admin() as admin:
        reasons = [f["reason"] for f in admin.get("/api/v1/unwound_verdict/faults", json={}).get_json()["data"]]
    assert len(reasons) == 2 and "variants is missing" in reasons[0] and reason in reasons[1]


def test_no_fault_and_no_trace_shows_a_scratch_path(event, tmp_path):
    cid = event.challenge()
    _, (name,) = event.team("red")
    with event.login(name) as c:
        event.download(c, cid)
    with event.admin() as admin:
        with admin.session_transaction() as sess:
            nonce = sess["nonce"]
        page = admin.post("/admin/unwound_verdict", data={"nonce": nonce, "file": (io.BytesIO(b"junk"), "leak.bin")},
                          content_type="multipart/form-data").data.decode()
        api = admin.post("/api/v1/unwound_verdict/trace", json={"name": "leak.bin", "file": base64.b64encode(b"junk").decode()})
    shown = page.split('uv-trace">', 1)[1].split("</div>", 1)[0]
    # The upload reaches variants on its standard input, which it names "-".
    assert "-: not an ELF file" in shown and event.data not in shown and "/tmp" not in shown
    assert api.get_json()["data"]["evidence"] == "-: not an ELF file"
    # A variants whose line names its scratch folder.
    event.app.config["UNWOUND_VERDICT_VARIANTS"] = program(tmp_path / "variants", textwrap.dedent(f"""\
        #!/bin/sh
        case " $* " in *" --out "*) for a; do last=$a; done; echo "variants: cannot write $last/checker" >&2; exit 1;;
        *) exec {VARIANTS} "$@";;
        esac
        """))
    _, (other,) = event.team("blue")
    with event.login(other) as c:
        assert event.download(c, cid).status_code == 503
    [reason] = [f for f in event.faults() if "cannot write" in f]
    assert reason == "variants: cannot write team/checker", reason


# ---------------------------------------------------------------- the key's life

def key_row(page):
    return page.split("<tr><th>path</th>", 1)[1].split("</tr>", 1)[0]


@pytest.mark.parametrize("named", [False, True], ids=["made here", "named"])
def test_the_admin_page_says_whether_the_key_was_made_here_or_named(make_event, tmp_path, named):
    config = {}
    if named:
        config["UNWOUND_VERDICT_KEY"] = str(tmp_path / "event.key")
        subprocess.run([VARIANTS, "new-key", config["UNWOUND_VERDICT_KEY"]], check=True)
    event = make_event(**config)
    event.challenge()
    with event.admin() as admin:
        row = key_row(admin.get("/admin/unwound_verdict").data.decode())
    if named:
        assert "named in the configuration (UNWOUND_VERDICT_KEY)" in row and "made by" not in row
    else:
        assert f"made by the plugin on {socket.gethostname()} at 20" in row and "back it up" in row


@pytest.mark.parametrize("out", [False, True], ids=["no file out", "a file out"])
def test_a_new_key_is_taken_only_while_no_player_has_a_file(event, tmp_path, out):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
    from CTFd.utils import get_config
    cid = event.challenge()
    _, (red,) = event.team("red")
    _, (blue,) = event.team("blue")
    with event.admin() as admin:
        event.download(admin, cid)           # a preview, made with the first key
    if out:
        with event.login(red) as c:
            first = event.download(c, cid).data
    with event.app.app_context():
        recorded = get_config("unwound_verdict_key_fingerprint")
    key = os.path.join(event.data, "key")
    os.remove(key)
    subprocess.run([VARIANTS, "new-key", key], check=True)
    with event.login(blue) as c:
        r = event.download(c, cid)

    def state():
        with event.app.app_context():
            return get_config("unwound_verdict_key_fingerprint"), sorted(f.identity for f in UnwoundVerdictFile.query)

    if not out:
        assert r.status_code == 200
        fingerprint, identities = state()
        assert fingerprint != recorded and identities == [f"ctfd:c{cid}:t{blue_id(event, blue)}"]
        return
    assert r.status_code == 503
    [reason] = [f for f in event.faults() if "is not the key the event recorded" in f]
    assert "1 file is out" in reason and "start over each challenge" in reason
    assert state()[0] == recorded
    with event.admin() as admin:
        with admin.session_transaction() as sess:
            nonce = sess["nonce"]
        admin.post("/admin/unwound_verdict/start_over", data={"nonce": nonce, "challenge_id": cid})
    with event.login(red) as c:
        again = event.download(c, cid)
    assert again.status_code == 200 and again.data != first and state()[0] != recorded


def blue_id(event, name):
    from CTFd.models import Users
    with event.app.app_context():
        return Users.query.filter_by(name=name).first().team_id


def test_a_default_data_folder_that_cannot_be_made_is_refused_naming_the_setting(make_event, tmp_path):
    (tmp_path / "a-file").write_text("")
    event = make_event(UNWOUND_VERDICT_DATA="", UPLOAD_FOLDER=str(tmp_path / "a-file" / "uploads"))
    r = event.make_challenge()
    [line] = r.get_json()["errors"][""]
    assert r.status_code == 500 and line.startswith(f"the default data folder {tmp_path}/a-file/unwound_verdict_data")
    assert "cannot be made (Not a directory)" in line and "UNWOUND_VERDICT_DATA" in line


READ_ONLY = textwrap.dedent("""\
    import os, sys
    sys.path.insert(0, os.path.dirname(sys.argv[1]))
    from conftest import Event, VARIANTS
    from CTFd.config import TestingConfig
    from tests.helpers import create_ctfd
    top = sys.argv[2]
    cls = type("C", (TestingConfig,), {"UNWOUND_VERDICT_VARIANTS": VARIANTS, "UPLOAD_FOLDER": top + "/uploads",
                                      "LOG_FOLDER": sys.argv[3]})
    event = Event(create_ctfd(user_mode="teams", enable_plugins=True, config=cls), top + "/unwound_verdict_data")
    r = event.make_challenge()
    print(r.status_code, r.get_json()["errors"][""][0])
    """)


def test_a_default_data_folder_that_cannot_be_written_is_refused_naming_the_setting(tmp_path):
    top = tmp_path / "top"
    top.mkdir()
    script = tmp_path / "read_only.py"
    script.write_text(READ_ONLY)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conftest.py")
    # The folder is there, whole, on a file system mounted read-only: as
    # root, only that stops a write.
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs "$2" && mkdir -p "$2/unwound_verdict_data/files" '
         '"$2/unwound_verdict_data/locks" "$2/unwound_verdict_data/tmp" "$2/unwound_verdict_data/prepared" && '
         'mount -o remount,ro "$2" && '
         'exec /usr/bin/python3 "$1" "$3" "$2" "$4"', "sh", str(script), str(top), here, str(tmp_path / "logs")],
        capture_output=True, text=True, timeout=200)
    if done.returncode != 0 and "unshare" in done.stderr and "Operation not permitted" in done.stderr:
        pytest.skip("no mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr[-2000:]
    status, line = done.stdout.strip().splitlines()[-1].split(" ", 1)
    assert status == "500" and line.startswith(f"the default data folder {top}/unwound_verdict_data")
    assert "cannot be written" in line and "UNWOUND_VERDICT_DATA" in line


# ---------------------------------------------------------------- nothing in the upload folder

@pytest.mark.parametrize("inside", ["data folder", "key"])
def test_nothing_of_the_plugin_is_inside_ctfds_upload_folder(make_event, tmp_path, inside):
    uploads = tmp_path / "uploads"
    uploads.mkdir()
    config = {}
    if inside == "data folder":
        config["UNWOUND_VERDICT_DATA"] = str(uploads / "uv")
    else:
        config["UNWOUND_VERDICT_KEY"] = str(uploads / "event.key")
        subprocess.run([VARIANTS, "new-key", config["UNWOUND_VERDICT_KEY"]], check=True)
    event = make_event(**config)
    r = event.make_challenge()
    [line] = r.get_json()["errors"][""]
    assert r.status_code == 500 and "is inside CTFd's upload folder" in line and line.startswith(
        f"the {inside} {uploads}/")
    assert not (uploads / "uv").exists()


# ---------------------------------------------------------------- a variants that hangs

HANGING = textwrap.dedent("""\
    #!/bin/sh
    # Hangs on a stamp while the file HANG exists; else the real variants.
    case " $* " in *" --out "*) [ -e "$(dirname "$0")/HANG" ] && exec sleep 600;; esac
    exec {variants} "$@"
    """)

STUCK = textwrap.dedent("""\
    import os, sys, time
    if sys.argv[4] == "gevent":
        from gevent import monkey
        monkey.patch_all()
    sys.path.insert(0, os.path.dirname(sys.argv[1]))
    from conftest import Event, PLAYER_LINE
    from CTFd.config import TestingConfig
    from tests.helpers import create_ctfd, gen_team
    from CTFd.models import db
    data, variants = sys.argv[2], sys.argv[3]
    cls = type("C", (TestingConfig,), {"UNWOUND_VERDICT_DATA": data, "UNWOUND_VERDICT_VARIANTS": variants,
                                      "UPLOAD_FOLDER": data + "-uploads", "LOG_FOLDER": data + "-logs",
                                      "UNWOUND_VERDICT_TIMEOUT": "1"})
    event = Event(create_ctfd(user_mode="teams", enable_plugins=True, config=cls), data)
    cid = event.challenge()
    with event.app.app_context():
        name = gen_team(db, name="red", member_count=1).members[0].name
    hang = os.path.join(os.path.dirname(variants), "HANG")
    open(hang, "w").close()
    with event.login(name) as c:
        start = time.monotonic()
        r = event.download(c, cid)
        print("STUCK", r.status_code, round(time.monotonic() - start), flush=True)
        os.remove(hang)
        r = event.download(c, cid)    # the identity's lock is free again
        print("AGAIN", r.status_code, flush=True)
    print("FAULT", event.faults()[-1])
    """)


@pytest.mark.parametrize("path", ["subprocess", "gevent"])
def test_a_variants_that_hangs_is_stopped_and_frees_the_lock(tmp_path, path):
    """Under gevent (gunicorn's workers) and not; a child never stopped would
    leave waitpid blocked for ever, holding the identity's lock."""
    variants = program(tmp_path / "variants", HANGING.format(variants=VARIANTS))
    script = tmp_path / "stuck.py"
    script.write_text(STUCK)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conftest.py")
    done = subprocess.run([sys.executable, str(script), here, str(tmp_path / "data"), variants, path],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    stuck = next(l for l in lines if l.startswith("STUCK")).split()
    assert stuck[1] == "503" and int(stuck[2]) < 10, lines
    assert "AGAIN 200" in lines
    assert next(l for l in lines if l.startswith("FAULT")) == "FAULT variants took longer than 1 s and was stopped"


# ---------------------------------------------------------------- a data folder that cannot be written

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
    assert "cannot be made (Not a directory)" in event.faults()[-1]
    assert [l["kind"] for l in event.leaks()] == ["leak"]
