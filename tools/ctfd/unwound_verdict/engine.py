"""Running variants for the plugin: the key, one identity's file, and from
the key alone the verdict on a submission, the trace of a file and a
manifest.

Nothing here knows Flask or the database: the caller passes the settings
(a Settings) and gets bytes, answers or a Fault whose text is one line fit
for an admin page.  No key or answer ever goes into a child's argv or
environment: answers reach `variants trace` on its standard input, and the
key is named by its path.
"""

import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass

# What a player is told when their file or flag cannot be handled; the
# reason goes to the admin page only.
PLAYER_LINE = "this file could not be made; the organizers have been told"

# A child that takes longer than this (Settings.timeout) is stopped: a stuck
# variants must not hold a gunicorn worker, or an identity's lock, for ever.
CHILD_TIMEOUT = 120
# How much longer than a child's time a request waits for another's lock.
LOCK_WAIT_MORE = 30


class Fault(Exception):
    """A refusal or failure, as one line for the admin page (never a secret)."""

    def __init__(self, reason):
        line = " ".join(str(reason).split()) or "unknown failure"
        super().__init__(line[:500])

    @property
    def reason(self):
        return self.args[0]


@dataclass
class Settings:
    variants: str  # the variants program
    data: str  # the plugin's own folder: key (by default), team files, locks, scratch folders, prepared base
    key: str  # the key file
    key_named: bool  # the key was named in the configuration: never made here
    upload_folder: str  # CTFd's upload folder, which nothing here may be inside
    data_named: bool = True  # the data folder was named in the configuration, not the default
    timeout: float = CHILD_TIMEOUT  # seconds a run of variants may take
    # Called before each child starts: the plugin ends the request's
    # database transaction there, so that no connection waits on a child.
    before_child: object = None
    fingerprint: str = None  # the key's, once checked against the event's

    @property
    def lock_wait(self):
        return self.timeout + LOCK_WAIT_MORE


def _inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def scrub(settings, text):
    """TEXT with the data folder's scratch folders left out of its paths: a
    message names a file in one (an upload, a manifest) from inside it,
    and shows no path of the server's."""
    scratch = re.escape(os.path.join(settings.data, "tmp")) + r"/\.[A-Za-z]+-[^/\s]+/"
    return re.sub(scratch, "", text)


def _child_env():
    # Only what a program needs to run: no inherited secret can reach it.
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}


def _first_line(text):
    for line in (text or "").splitlines():
        if line.strip():
            return line.strip()
    return ""


def _under_gevent():
    try:
        from gevent import monkey
    except ImportError:
        return False
    return monkey.is_module_patched("os")


def _spawned(argv, stdin, env, timeout):
    """subprocess.run's result for a gevent worker: the child started with
    posix_spawn, which does not copy the worker as gevent's own fork does
    (a third of a first download's time), and its standard input written
    while its output is read, without blocking the worker's other requests
    (15,000 identities are more than a pipe holds, and a child that answers
    as it reads would fill its own pipe first)."""
    import gevent
    import gevent.select

    child_in, to_child = os.pipe2(os.O_CLOEXEC)
    from_out, child_out = os.pipe2(os.O_CLOEXEC)
    from_err, child_err = os.pipe2(os.O_CLOEXEC)
    try:
        # Python's posix_spawn sets no working folder: every path variants
        # is given here is absolute.
        pid = os.posix_spawn(
            argv[0], argv, env,
            file_actions=[(os.POSIX_SPAWN_DUP2, child_in, 0), (os.POSIX_SPAWN_DUP2, child_out, 1),
                          (os.POSIX_SPAWN_DUP2, child_err, 2)],
        )
    except BaseException:
        for fd in (to_child, from_out, from_err):
            os.close(fd)
        raise
    finally:
        for fd in (child_in, child_out, child_err):
            os.close(fd)
    deadline = time.monotonic() + timeout
    gathered = {from_out: [], from_err: []}
    pending = memoryview(stdin or b"")
    os.set_blocking(to_child, False)
    writing, reading = [to_child], [from_out, from_err]
    try:
        while (writing or reading) and time.monotonic() < deadline:
            if writing and not pending:
                os.close(to_child)  # the child's end of input
                writing = []
                continue
            readable, writable, _ = gevent.select.select(reading, writing, [], 1.0)
            if writable:
                try:
                    pending = pending[os.write(to_child, pending[: 1 << 16]):]
                except BlockingIOError:
                    pass
                except BrokenPipeError:
                    pending = pending[:0]  # the child stopped reading: its status says why
            for fd in readable:
                block = os.read(fd, 1 << 16)
                if block:
                    gathered[fd].append(block)
                else:
                    reading.remove(fd)
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() >= deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                raise subprocess.TimeoutExpired(argv, timeout)
            gevent.sleep(0.002)
    finally:
        for fd in writing + [from_out, from_err]:
            os.close(fd)
    return subprocess.CompletedProcess(
        argv, os.waitstatus_to_exitcode(status), b"".join(gathered[from_out]), b"".join(gathered[from_err])
    )


def _run(argv, stdin, timeout):
    """The child's subprocess.CompletedProcess, under gevent or not; every
    path variants is given is absolute, and it starts in no folder of ours."""
    if _under_gevent():
        return _spawned(argv, stdin, _child_env(), timeout)
    return subprocess.run(argv, input=stdin, capture_output=True, env=_child_env(), cwd="/", timeout=timeout)


def run_variants(settings, args, stdin=None):
    """Runs variants with args; returns (status, stdout, the first line of
    stderr), whatever the status: each caller says which statuses it takes.
    A program that cannot be started, takes too long or is killed by a
    signal is a Fault."""
    argv = [settings.variants] + args
    if settings.before_child is not None:
        settings.before_child()
    try:
        done = _run(argv, stdin, settings.timeout)
    except FileNotFoundError:
        raise Fault(f"variants is missing: {settings.variants}")
    except PermissionError:
        raise Fault(f"variants cannot be run (permission denied): {settings.variants}")
    except OSError as e:
        raise Fault(f"variants cannot be run: {settings.variants}: {e.strerror or e}")
    except subprocess.TimeoutExpired:
        raise Fault(f"variants took longer than {settings.timeout:g} s and was stopped")
    out = done.stdout.decode("utf-8", "replace")
    err = scrub(settings, _first_line(done.stderr.decode("utf-8", "replace")))
    if done.returncode < 0:
        raise Fault(f"variants was killed by signal {-done.returncode}" + (f": {err}" if err else ""))
    return done.returncode, out, err


def check_data(settings):
    """The data folder's rules, read without writing: it is outside CTFd's
    upload folder, and on one filesystem, for a new file is renamed whole
    from tmp/ into files/."""
    if settings.upload_folder and _inside(settings.data, settings.upload_folder):
        raise Fault(f"the data folder {settings.data} is inside CTFd's upload folder, which CTFd exports")
    devices = {}
    for sub in ("",) + DATA_FOLDERS:
        try:
            devices[sub] = os.stat(os.path.join(settings.data, sub)).st_dev
        except OSError:
            pass  # made when it is needed
    apart = [sub for sub, device in devices.items() if device != devices.get("", device)]
    if apart:
        raise Fault(one_filesystem(settings, apart))


def one_filesystem(settings, apart):
    return (f"the data folder {settings.data} must be one filesystem, and {', '.join(apart)} is on another: "
            "a new file is renamed from tmp/ into files/")


# The data folder's own folders: team files, locks, scratch folders, and the
# base checker's prepared state (`variants team --prepared`: no answer).
DATA_FOLDERS = ("files", "locks", "tmp", "prepared")


def prepare_data(settings):
    """The data folder and its folders, mode 0700, as check_data wants, and
    ones this server can write."""
    check_data(settings)
    try:
        os.makedirs(settings.data, mode=0o700, exist_ok=True)
        for sub in DATA_FOLDERS:
            os.makedirs(os.path.join(settings.data, sub), mode=0o700, exist_ok=True)
    except OSError as e:
        raise Fault(_data_refusal(settings, f"cannot be made ({e.strerror or e})"))
    for sub in ("",) + DATA_FOLDERS:
        path = os.path.join(settings.data, sub)
        if not os.access(path, os.W_OK | os.X_OK):
            raise Fault(_data_refusal(settings, f"cannot be written ({_unwritable(path)})"))


def _unwritable(path):
    """Why os.access says PATH cannot be written: a read-only filesystem,
    or its permissions."""
    try:
        if os.statvfs(path).f_flag & os.ST_RDONLY:
            return os.strerror(errno.EROFS)
    except OSError as e:
        return e.strerror
    return os.strerror(errno.EACCES)


def _data_refusal(settings, what):
    if settings.data_named:
        return f"the data folder {settings.data} (UNWOUND_VERDICT_DATA) {what}"
    # The default beside UPLOAD_FOLDER, as in CTFd's own container, where
    # only the upload folder is the server's to write.
    return (f"the default data folder {settings.data} {what}: name a folder this server can write, outside "
            f"UPLOAD_FOLDER, with UNWOUND_VERDICT_DATA")


def make_key(settings):
    """Makes the key with `variants new-key` when it is not named and
    absent, preparing the data folder for it; True when it made it.  Writes
    nothing otherwise: a submission needs no data folder."""
    if settings.upload_folder and _inside(settings.data, settings.upload_folder):
        raise Fault(f"the data folder {settings.data} is inside CTFd's upload folder, which CTFd exports")
    if settings.upload_folder and _inside(settings.key, settings.upload_folder):
        raise Fault(f"the key {settings.key} is inside CTFd's upload folder, which CTFd exports")
    if os.path.lexists(settings.key):
        return False
    if settings.key_named:
        raise Fault(f"the key named in the configuration does not exist: {settings.key}")
    prepare_data(settings)
    with locked(settings, "new-key"):
        if os.path.lexists(settings.key):
            return False
        status, _, err = run_variants(settings, ["new-key", settings.key])
        if status != 0:
            raise Fault(err or f"variants new-key ended with status {status}")
        return True


def key_fingerprint(settings):
    """Checks the key make_key() found or made and returns its fingerprint:
    the first 16 hex digits of SHA-256 of SHA-256 of the key file, which
    says nothing of the key."""
    try:
        info = os.stat(settings.key)
    except OSError as e:
        raise Fault(f"the key {settings.key} cannot be read: {e.strerror or e}")
    if not stat.S_ISREG(info.st_mode):
        raise Fault(f"the key {settings.key} is not a regular file")
    if info.st_mode & 0o077:
        raise Fault(f"the key {settings.key} is readable or writable by others (mode {stat.S_IMODE(info.st_mode):04o}); chmod 600 it")
    # Hashed again only when the file is another or was changed: a request
    # checks the key's mode and identity, not its bytes, each time.
    seen = (settings.key, info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)
    if _fingerprints.get(seen) is None:
        try:
            with open(settings.key, "rb") as f:
                digest = hashlib.sha256(f.read()).digest()
        except OSError as e:
            raise Fault(f"the key {settings.key} cannot be read: {e.strerror or e}")
        _fingerprints.clear()
        _fingerprints[seen] = hashlib.sha256(digest).hexdigest()[:16]
    return _fingerprints[seen]


# The fingerprint of the key file as last read, by its path, identity and times.
_fingerprints = {}


def safe_name(text):
    """TEXT as one file name: every character but an ASCII letter, digit,
    '.', '_' or '-' becomes '_'."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", text)


@contextmanager
def locked(settings, name):
    """An exclusive lock on data/locks/NAME, held by this process alone
    among all that share the data folder."""
    path = os.path.join(settings.data, "locks", safe_name(name) + ".lock")
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    except OSError as e:
        raise Fault(f"the lock {path} cannot be made: {e.strerror or e}")
    try:
        # Never a blocking flock: gunicorn's gevent workers run requests as
        # greenlets of one thread, and a blocking call would stop the one
        # holding the lock too.  time.sleep yields to the other greenlets.
        deadline = time.monotonic() + settings.lock_wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise Fault(f"the lock {path} was held for more than {settings.lock_wait:g} s")
                time.sleep(0.02)
        yield
    finally:
        os.close(fd)


@contextmanager
def scratch(settings, prefix):
    """A new folder of mode 0700 under data/tmp for what a run needs on
    disk, removed when the block ends.  Its maker holds a flock on it for as
    long as it lives, so that a sweep removes only what a killed worker
    left; it is made under the sweep's own lock, so that no sweep finds it
    before that flock is taken."""
    tmp = os.path.join(settings.data, "tmp")
    prepare_data(settings)
    try:
        with locked(settings, "tmp"):
            _sweep(tmp)
            path = tempfile.mkdtemp(prefix=prefix, dir=tmp)
            owned = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            fcntl.flock(owned, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        raise Fault(f"no room for a scratch folder in {tmp}: {e.strerror or e}")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
        os.close(owned)


def sweep(settings):
    """Removes from data/tmp whatever no live run owns: what a worker
    killed in the middle of a run left."""
    tmp = os.path.join(settings.data, "tmp")
    if os.path.isdir(tmp) and os.listdir(tmp):  # nothing to sweep needs no lock
        with locked(settings, "tmp"):
            _sweep(tmp)


def _sweep(tmp):
    for entry in os.scandir(tmp):
        try:
            fd = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError:
            fd = None  # a link, or another thing no run of ours makes
        try:
            if fd is not None:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue  # a live run's
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path, ignore_errors=True)
            else:
                os.unlink(entry.path)
        except FileNotFoundError:
            pass
        finally:
            if fd is not None:
                os.close(fd)


# How the checker reads its input (model/answer_layout.h): white space
# skipped, then the first word, of which the first 42 bytes; an answer's
# lead is its first 5 bytes and its tail its last 5.  Only what no
# answer's file can accept is judged here without variants.
ANSWER_SIZE = 42
GATE = list(range(0, 5)) + list(range(37, 42))
BLANKS = b" \t\n\r\v\f"


def as_the_checker_reads(text):
    data = str(text).encode("utf-8").lstrip(BLANKS)
    end = next((i for i, byte in enumerate(data) if byte in BLANKS), len(data))
    return data[: min(end, ANSWER_SIZE)]


def could_be_an_answer(text, patterns):
    """False when no file made under any of PATTERNS can accept TEXT: its
    token is shorter than an answer, or its lead or tail bytes differ from
    each pattern's fixed ones ('?' is a per-team byte)."""
    token = as_the_checker_reads(text)
    if len(token) < ANSWER_SIZE:
        return False
    for pattern in patterns:
        fixed = pattern.encode("utf-8")
        if len(fixed) == ANSWER_SIZE and all(fixed[i] in (ord("?"), token[i]) for i in GATE):
            return True
    return False


def submission(settings, challenges, text, submitter):
    """`variants submission`: whose answer TEXT is, or whose file accepts
    it, among CHALLENGES (records: each one's name, pattern and
    identities), SUBMITTER ({"challenge", "identity"}) first.  Returns
    {"verdict": "flag" | "accepted" | "none", "challenge", "identity",
    "exact"}.  The text and the records go on standard input."""
    body = json.dumps({"challenges": challenges, "submission": str(text), "submitter": submitter})
    status, out, err = run_variants(settings, ["submission", "--key", settings.key], stdin=body.encode("utf-8"))
    if status != 0:
        raise Fault(err or f"variants submission ended with status {status}")
    try:
        verdict = json.loads(out)
    except ValueError:
        raise Fault("variants submission printed no JSON object")
    named = isinstance(verdict, dict) and isinstance(verdict.get("identity"), str) and isinstance(verdict.get("challenge"), str)
    if not isinstance(verdict, dict) or verdict.get("verdict") not in ("flag", "accepted", "none") or \
            (verdict["verdict"] != "none") != named or not isinstance(verdict.get("exact"), bool):
        raise Fault("variants submission printed no verdict")
    return verdict


def is_correct(verdict, challenge, identity):
    """Whether a submission's verdict is IDENTITY's flag on CHALLENGE, and
    nothing more was submitted."""
    return (verdict["verdict"] == "flag" and verdict["challenge"] == challenge and verdict["identity"] == identity
            and verdict["exact"])


def file_folder(settings, identity):
    return os.path.join(settings.data, "files", safe_name(identity))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def stamp(settings, pattern, identity, folder):
    """Stamps and proves the identity's file with `variants team --out`
    into a scratch folder, then renames it into place whole, holding only
    what is served (the archive: the checker is never served, and its
    SHA-256 is recorded as variants printed it).  The base checker's
    prepared state is kept in data/prepared between runs (--prepared: it
    holds no answer), so a first download neither reads the base checker
    with the solver again nor compresses its shared stretches.  Returns
    {"checker_sha256", "archive_sha256"} as variants printed and as the
    bytes on disk say, which must agree."""
    prepare_data(settings)
    with scratch(settings, ".stamp-") as made_in:
        return _stamp_in(settings, pattern, identity, folder, made_in)


def _stamp_in(settings, pattern, identity, folder, made_in):
    try:
        out = os.path.join(made_in, "team")
        status, stdout, err = run_variants(
            settings,
            ["team", "--key", settings.key, "--pattern", pattern, "--identity", identity,
             "--prepared", os.path.join(settings.data, "prepared"), "--out", out],
        )
        if status != 0:
            raise Fault(err or f"variants team --out ended with status {status}")
        try:
            made = json.loads(stdout)
        except ValueError:
            raise Fault("variants team --out printed no JSON object")
        archive = os.path.join(out, "checker.tar.gz")
        checker = os.path.join(out, "checker")
        if made.get("identity") != identity or not os.path.isfile(archive) or not os.path.isfile(checker):
            raise Fault("variants team --out made no whole folder for this identity")
        # The archive is what is served: its bytes on disk must be the ones
        # variants proved.  The checker is never served, so its digest is
        # taken as variants printed it.
        sums = {"checker_sha256": made.get("checker_sha256"), "archive_sha256": sha256_file(archive)}
        if sums["archive_sha256"] != made.get("archive_sha256") or not sums["checker_sha256"]:
            raise Fault("the file on disk is not the file variants proved (its SHA-256 differs)")
        os.remove(checker)
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.rename(out, folder)
        return sums
    except OSError as e:
        if e.errno == errno.EXDEV:
            raise Fault(one_filesystem(settings, [os.path.relpath(os.path.dirname(folder), settings.data)]))
        raise Fault(f"the file could not be written in {settings.data}: {e.strerror or e}")


def test_stamp(settings, pattern, identity):
    """Stamps and proves one file for a test identity in a scratch folder
    and removes it: what saving a challenge checks."""
    with scratch(settings, ".test-") as made_in:
        return _stamp_in(settings, pattern, identity, os.path.join(made_in, "made"), made_in)


def trace(settings, records, file_body):
    """`variants trace --json --key --records` of an uploaded file (its
    bytes on standard input) among every identity of RECORDS, named from
    the key alone.  The records (they hold no answer) are a 0600 file in a
    scratch folder while it runs.  Returns the JSON object: verdict "team",
    "near-miss" or "none", and for the first two the identity ("team") and
    its "challenge"."""
    with scratch(settings, ".trace-") as made_in:
        path = os.path.join(made_in, "records.json")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump({"challenges": records}, f)
        except OSError as e:
            raise Fault(f"the records could not be written in {settings.data}/tmp: {e.strerror or e}")
        status, out, err = run_variants(
            settings, ["trace", "--json", "--key", settings.key, "--records", path, "-"], stdin=file_body)
    if status not in (0, 1, 3):
        raise Fault(err or f"variants trace ended with status {status}")
    try:
        result = json.loads(out)
    except ValueError:
        raise Fault(err or "variants trace --json printed no JSON object")
    if not isinstance(result, dict):
        raise Fault(err or "variants trace --json printed no JSON object")
    expected = {0: "team", 3: "near-miss", 1: "none"}[status]
    if result.get("verdict") != expected:
        raise Fault(err or f"variants trace said {result.get('verdict')!r} with status {status}")
    return {k: scrub(settings, v) if isinstance(v, str) else v for k, v in result.items()}


def manifest(settings, records, name):
    """The manifest of challenge NAME of RECORDS, as `variants manifest`
    prints it from the key (identities without both digests left out):
    every answer of that challenge's files, so it is never written here."""
    body = json.dumps({"challenges": records}).encode("utf-8")
    status, out, err = run_variants(
        settings, ["manifest", "--key", settings.key, "--records", "-", "--challenge", name], stdin=body)
    if status != 0 or not out.strip():
        raise Fault(err or f"variants manifest ended with status {status}")
    return out.encode("utf-8")
