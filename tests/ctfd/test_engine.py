"""Running variants: a child started without blocking the gevent worker,
its standard input written while its output is read, a program that cannot
be started named as such, and no database transaction held while it runs."""
import base64
import contextlib
import io
import os
import signal

import pytest

from conftest import PATTERN, VARIANTS

ON_BOTH_PATHS = pytest.mark.parametrize("gevent", [True, False], ids=["gevent", "subprocess"])


@contextlib.contextmanager
def within(seconds):
    """Fails the block once SECONDS have passed (a child and its parent
    each waiting on a full pipe wait for ever)."""
    def stop(signum, frame):
        raise TimeoutError(f"still running after {seconds} s")

    old = signal.signal(signal.SIGALRM, stop)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def settings_for(engine, variants, data):
    return engine.Settings(variants=str(variants), data=str(data), key="", key_named=False, upload_folder="")


def open_fds(gevent):
    """How many files this process has open, once gevent's hub (which holds
    a few of its own) is made."""
    if gevent:
        import gevent as g
        g.get_hub()
    return len(os.listdir(f"/proc/{os.getpid()}/fd"))


def program(path, text, mode=0o755):
    path.write_text(text)
    os.chmod(path, mode)
    return path


@ON_BOTH_PATHS
@pytest.mark.parametrize("case", ["missing", "not executable", "not a program"])
def test_a_variants_that_cannot_start_is_named(tmp_path, monkeypatch, gevent, case):
    from CTFd.plugins.unwound_verdict import engine

    monkeypatch.setattr(engine, "_under_gevent", lambda: gevent)
    if case == "missing":
        path, reason = tmp_path / "gone", "variants is missing"
    elif case == "not executable":
        path, reason = program(tmp_path / "v", "#!/bin/sh\n", 0o644), "permission denied"
    else:
        path, reason = program(tmp_path / "v", "not a program"), "Exec format error"
    fds = open_fds(gevent)
    with pytest.raises(engine.Fault) as fault:
        engine.run_variants(settings_for(engine, path, tmp_path), ["--help"], stdin=b"x")
    assert reason in fault.value.reason and str(path) in fault.value.reason
    assert open_fds(gevent) == fds  # every pipe closed, each once


@pytest.mark.parametrize("printed, reason", [
    ("not json", "printed no JSON object"),
    ("[]", "printed no JSON object"),
    ('{"verdict": "none"}', "said 'none' with status 0"),
])
def test_a_trace_that_says_no_verdict_is_one_line(tmp_path, printed, reason):
    from CTFd.plugins.unwound_verdict import engine

    (tmp_path / "tmp").mkdir()
    variants = program(tmp_path / "v", f"#!/bin/sh\ncat >/dev/null\necho '{printed}'\n")
    with pytest.raises(engine.Fault) as fault:
        engine.trace(settings_for(engine, variants, tmp_path), [], b"upload")
    assert reason in fault.value.reason


@ON_BOTH_PATHS
def test_standard_input_larger_than_a_pipe_reaches_a_child_that_answers_as_it_reads(tmp_path, monkeypatch, gevent):
    from CTFd.plugins.unwound_verdict import engine

    monkeypatch.setattr(engine, "_under_gevent", lambda: gevent)
    echo = program(tmp_path / "variants", "#!/bin/sh\nexec cat\n")
    body = b"".join(b"ctfd:c1:t%d\n" % i for i in range(400000))  # 5 MB: a pipe holds 64 KiB
    fds = open_fds(gevent)
    with within(60):
        status, out, err = engine.run_variants(settings_for(engine, echo, tmp_path), [], stdin=body)
    assert (status, out.encode(), err) == (0, body, "")
    assert open_fds(gevent) == fds  # every pipe closed


def test_a_child_that_stops_reading_early_is_answered_by_its_status(tmp_path, monkeypatch):
    from CTFd.plugins.unwound_verdict import engine

    monkeypatch.setattr(engine, "_under_gevent", lambda: True)
    refuses = program(tmp_path / "variants", "#!/bin/sh\necho 'variants: no' >&2\nexit 2\n")
    with within(60):
        status, out, err = engine.run_variants(settings_for(engine, refuses, tmp_path), [], stdin=b"x" * (1 << 22))
    assert (status, out, err) == (2, "", "variants: no")


def test_no_request_holds_a_transaction_while_variants_runs(event, monkeypatch):
    """Every path that runs variants: saving a challenge, a first download,
    a submission, the admin's trace and manifest."""
    from CTFd.models import db
    from CTFd.plugins.unwound_verdict import engine

    runs = []
    run = engine._run

    def watched(argv, stdin, timeout):
        runs.append((argv[1], db.session().in_transaction()))
        return run(argv, stdin, timeout)

    monkeypatch.setattr(engine, "_run", watched)
    cid = event.challenge()
    _, (name,) = event.team("red")
    with event.login(name) as c:
        archive = event.download(c, cid).data
        event.submit(c, cid, PATTERN.replace("?", "0"))
    with event.admin() as admin:
        with admin.session_transaction() as sess:
            nonce = sess["nonce"]
        admin.post("/admin/unwound_verdict", data={"nonce": nonce, "file": (io.BytesIO(archive), "x.tar.gz")},
                   content_type="multipart/form-data")
        admin.post("/api/v1/unwound_verdict/trace", json={"name": "x.tar.gz", "file": base64.b64encode(archive).decode()})
        admin.post("/admin/unwound_verdict/manifest", data={"nonce": nonce, "challenge_id": cid})
    verbs = {verb for verb, _ in runs}
    assert {"team", "submission", "trace", "manifest"} <= verbs, runs
    assert not [r for r in runs if r[1]], runs


# What a worker killed in the middle of each kind of run leaves in data/tmp.
LEFTOVERS = {".manifest-k2jw/out/manifest.json": b'{"teams": []}', ".stamp-q81z/team/checker": b"\x7fELF",
             ".test-0a9b/made/checker.tar.gz": b"\x1f\x8b", ".trace-7f3c/upload": b"upload", ".trace-1": b""}


def plant_leftovers(tmp):
    for name, body in LEFTOVERS.items():
        path = os.path.join(tmp, name)
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)


def test_what_a_killed_run_left_is_swept_when_a_worker_starts(make_event, tmp_path):
    tmp = tmp_path / "uv-data" / "tmp"
    plant_leftovers(str(tmp))
    make_event()
    assert os.listdir(tmp) == []


def test_what_a_killed_run_left_is_swept_by_the_next_run(event):
    cid = event.challenge()
    _, (name,) = event.team("red")
    plant_leftovers(os.path.join(event.data, "tmp"))
    with event.login(name) as c:
        assert event.download(c, cid).status_code == 200
    assert os.listdir(os.path.join(event.data, "tmp")) == []


def test_a_sweep_leaves_what_a_live_run_owns(tmp_path):
    import subprocess
    import sys

    from CTFd.plugins.unwound_verdict import engine

    settings = settings_for(engine, VARIANTS, tmp_path)
    engine.prepare_data(settings)
    tmp = os.path.join(tmp_path, "tmp")
    # Another worker's run: a folder it holds a flock on.
    other = os.path.join(tmp, ".stamp-other")
    os.mkdir(other, 0o700)
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl,os,sys,time\n"
                               "fd=os.open(sys.argv[1],os.O_RDONLY)\nfcntl.flock(fd,fcntl.LOCK_EX)\n"
                               "print('held',flush=True)\ntime.sleep(30)", other], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with engine.scratch(settings, ".trace-") as held:
            assert os.stat(held).st_mode & 0o777 == 0o700
            plant_leftovers(tmp)
            engine.sweep(settings)
            assert sorted(os.listdir(tmp)) == sorted([os.path.basename(held), ".stamp-other"])
        assert os.listdir(tmp) == [".stamp-other"]
    finally:
        holder.kill()
        holder.wait()
    engine.sweep(settings)
    assert os.listdir(tmp) == []
