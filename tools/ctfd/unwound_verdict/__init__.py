"""A CTFd 3.8.7 challenge type that hands each team (or, in user mode, each
user) its own proven checker and flag, made by `variants`, and records who
submits another team's answer.

Settings, each read from CTFd's configuration (config.ini's [extra]
section, or app.config) and then from the environment:
  UNWOUND_VERDICT_DATA      the plugin's own folder (team files, locks,
                            temporary manifests, the key by default); it
                            must be outside UPLOAD_FOLDER.  Default: a
                            folder unwound_verdict_data beside UPLOAD_FOLDER.
  UNWOUND_VERDICT_KEY       the event's key file (mode 0600).  Named: it must
                            exist, and every server names the same key.
                            Not named: DATA/key, made on first use.
  UNWOUND_VERDICT_VARIANTS  the variants program.  Default: the one in this
                            folder.
"""

import base64
import binascii
import datetime
import hmac
import os
import re
import shutil
import tempfile

from flask import Blueprint, Response, abort, g, jsonify, render_template_string, request, session, url_for
from sqlalchemy.exc import IntegrityError

from CTFd.exceptions.challenges import ChallengeCreateException, ChallengeUpdateException
from CTFd.models import Challenges, Fails, Solves, Teams, Users, db
from CTFd.plugins import register_admin_plugin_menu_bar, register_plugin_assets_directory
from CTFd.plugins.challenges import CHALLENGE_CLASSES, BaseChallenge, ChallengeResponse
from CTFd.plugins.migrations import upgrade
from CTFd.utils import get_config, set_config
from CTFd.utils.config import is_teams_mode
from CTFd.utils.dates import ctftime
from CTFd.utils.decorators import admins_only, authed_only, during_ctf_time_only, require_verified_emails
from CTFd.utils.user import authed, get_current_user, get_ip, is_admin

from . import engine
from .engine import PLAYER_LINE, Fault
from .models import UnwoundVerdictChallenge, UnwoundVerdictFault, UnwoundVerdictFile, UnwoundVerdictLeak

PLUGIN = "unwound_verdict"
HERE = os.path.dirname(os.path.abspath(__file__))
FINGERPRINT_CONFIG = "unwound_verdict_key_fingerprint"
# The identity saving a challenge stamps to prove its pattern and variants.
TEST_IDENTITY = "ctfd:test"
NEAR_MISS_MESSAGE = (
    "Your file accepts this input, but it is not the flag: the flag is the one "
    "input whose every term of the rule is zero."
)
FLAG_FAULT_MESSAGE = "this flag could not be checked; the organizers have been told"


# ---------------------------------------------------------------- settings

def _setting(app, name):
    value = app.config.get(name) or os.environ.get(name)
    return str(value) if value else None


def settings(app=None):
    from flask import current_app

    app = app or current_app
    upload = app.config.get("UPLOAD_FOLDER") or ""
    data = _setting(app, "UNWOUND_VERDICT_DATA") or os.path.join(
        os.path.dirname(os.path.abspath(upload).rstrip(os.sep)), "unwound_verdict_data"
    )
    key = _setting(app, "UNWOUND_VERDICT_KEY")
    return engine.Settings(
        variants=_setting(app, "UNWOUND_VERDICT_VARIANTS") or os.path.join(HERE, "variants"),
        data=os.path.abspath(data),
        key=os.path.abspath(key) if key else os.path.join(os.path.abspath(data), "key"),
        key_named=bool(key),
        upload_folder=os.path.abspath(upload) if upload else "",
    )


def checked_settings():
    """The settings, once the key is checked against the fingerprint the
    database records (recorded by the first server to check it)."""
    s = settings()
    fingerprint = engine.key_fingerprint(s)
    recorded = get_config(FINGERPRINT_CONFIG)
    if not recorded:
        set_config(FINGERPRINT_CONFIG, fingerprint)
    elif not hmac.compare_digest(str(recorded), fingerprint):
        raise Fault(
            f"this server's key {s.key} (fingerprint {fingerprint}) is not the key the event "
            f"recorded (fingerprint {recorded}): every server must name the same key"
        )
    return s


def record_fault(identity, reason):
    try:
        db.session.rollback()
        db.session.add(UnwoundVerdictFault(date=datetime.datetime.utcnow(), identity=identity, reason=reason[:500]))
        db.session.commit()
    except Exception:
        db.session.rollback()


# ---------------------------------------------------------------- identities

def identity_for(challenge_id, user):
    """The identity of an account on a challenge, from ids alone (the
    user's team by its id, which needs no query); an admin previews as a
    test identity of their own."""
    if user is not None and user.type == "admin":
        return f"ctfd:c{challenge_id}:admin"
    if is_teams_mode():
        if user is None or user.team_id is None:
            return None
        return f"ctfd:c{challenge_id}:t{user.team_id}"
    if user is None:
        return None
    return f"ctfd:c{challenge_id}:u{user.id}"


IDENTITY = re.compile(r"^ctfd:c(\d+):(?:t(\d+)|u(\d+)|admin)$")


def identity_owner(identity):
    """(team id, user id) of an identity."""
    m = IDENTITY.match(identity or "")
    if not m:
        return None, None
    return (int(m.group(2)) if m.group(2) else None, int(m.group(3)) if m.group(3) else None)


# ---------------------------------------------------------------- team files

def team_file(challenge, identity, count_download):
    """The identity's checker.tar.gz as bytes, with its SHA-256: stamped and
    proven on first use, under the database claim and the data folder's
    lock; later the same bytes, checked against the recorded SHA-256."""
    s = checked_settings()
    team_id, user_id = identity_owner(identity)
    row = UnwoundVerdictFile.query.filter_by(identity=identity).first()
    folder = engine.file_folder(s, identity)
    archive = os.path.join(folder, "checker.tar.gz")
    if row is not None and row.archive_sha256:
        # A recorded file needs no lock: files are renamed into place whole,
        # so what is read is one whole file, and its SHA-256 says whether it
        # is the recorded one.  Anything else takes the path below.
        body = read_recorded(archive, row.archive_sha256)
        if body is not None:
            if count_download and row.first_download is None:
                UnwoundVerdictFile.query.filter_by(identity=identity, first_download=None).update(
                    {"first_download": datetime.datetime.utcnow()}
                )
                db.session.commit()
            return body, row.archive_sha256
    if row is None:
        try:
            db.session.add(UnwoundVerdictFile(identity=identity, challenge_id=challenge.id, team_id=team_id, user_id=user_id))
            db.session.commit()
        except IntegrityError:
            db.session.rollback()  # another worker or server claimed it first
        row = UnwoundVerdictFile.query.filter_by(identity=identity).first()
    with engine.locked(s, identity):
        db.session.refresh(row)
        have = engine.sha256_file(archive) if os.path.isfile(archive) else None
        if have is None or (row.archive_sha256 and have != row.archive_sha256):
            made = engine.stamp(s, challenge.pattern, identity, folder)
            have = made["archive_sha256"]
            if row.archive_sha256 is None:
                # The record and the first download in one commit.
                record = {"archive_sha256": made["archive_sha256"], "checker_sha256": made["checker_sha256"]}
                if count_download:
                    record["first_download"] = datetime.datetime.utcnow()
                UnwoundVerdictFile.query.filter_by(identity=identity, archive_sha256=None).update(record)
                db.session.commit()
                db.session.refresh(row)
        if row.archive_sha256 is None:
            # A folder renamed into place is proven: it is the record.
            row.archive_sha256 = have
            row.checker_sha256 = engine.sha256_file(os.path.join(folder, "checker"))
            db.session.commit()
        if have != row.archive_sha256:
            shutil.rmtree(folder, ignore_errors=True)
            raise Fault(f"the file made again for {identity} differs from the recorded one (was the key or pattern changed?)")
        with open(archive, "rb") as f:
            body = f.read()
        if engine.hashlib.sha256(body).hexdigest() != row.archive_sha256:
            raise Fault(f"the file of {identity} changed on disk while it was read")
        if count_download and row.first_download is None:
            row.first_download = datetime.datetime.utcnow()
            db.session.commit()
        return body, row.archive_sha256


def read_recorded(archive, sha256):
    """The archive's bytes when they are the recorded ones, else None."""
    try:
        with open(archive, "rb") as f:
            body = f.read()
    except OSError:
        return None
    return body if hmac.compare_digest(engine.hashlib.sha256(body).hexdigest(), sha256) else None


def manifest_identities(challenge_id, extra=()):
    """The identities whose answers a manifest holds: those with a file (an
    answer is known only to someone who had its file) and EXTRA."""
    rows = UnwoundVerdictFile.query.filter_by(challenge_id=challenge_id).with_entities(UnwoundVerdictFile.identity).all()
    names = sorted({r[0] for r in rows} | {e for e in extra if e})
    return names


# ---------------------------------------------------------------- the challenge type

class UnwoundVerdictType(BaseChallenge):
    id = PLUGIN
    name = PLUGIN
    templates = {
        "create": "/plugins/unwound_verdict/assets/create.html",
        "update": "/plugins/unwound_verdict/assets/update.html",
        "view": "/plugins/unwound_verdict/assets/view.html",
    }
    scripts = {
        "create": "/plugins/unwound_verdict/assets/create.js",
        "update": "/plugins/unwound_verdict/assets/update.js",
        "view": "/plugins/unwound_verdict/assets/view.js",
    }
    route = "/plugins/unwound_verdict/assets/"
    blueprint = Blueprint(PLUGIN, __name__, template_folder="templates", static_folder="assets")
    challenge_model = UnwoundVerdictChallenge

    @staticmethod
    def prove_pattern(pattern):
        """Stamps and proves one file of the test identity; a refusal is
        variants' own line."""
        s = checked_settings()
        engine.test_stamp(s, pattern, TEST_IDENTITY)

    @classmethod
    def create(cls, request):
        data = dict(request.form or request.get_json() or {})
        pattern = str(data.get("pattern") or "").strip()
        try:
            cls.prove_pattern(pattern)
        except Fault as e:
            raise ChallengeCreateException(e.reason)
        data["pattern"] = pattern
        challenge = cls.challenge_model(**{k: v for k, v in data.items() if hasattr(cls.challenge_model, k)})
        db.session.add(challenge)
        db.session.commit()
        return challenge

    @classmethod
    def update(cls, challenge, request):
        data = request.form or request.get_json() or {}
        if "pattern" in data:
            pattern = str(data.get("pattern") or "").strip()
            if pattern != challenge.pattern:
                try:
                    cls.prove_pattern(pattern)
                except Fault as e:
                    db.session.rollback()
                    raise ChallengeUpdateException(e.reason)
                forget_files(challenge.id)
        challenge = super().update(challenge, request)
        if "pattern" in data and challenge.pattern != str(data.get("pattern") or "").strip():
            challenge.pattern = str(data.get("pattern") or "").strip()
            db.session.commit()
        return challenge

    @classmethod
    def read(cls, challenge):
        data = super().read(challenge)
        if is_admin():
            data["pattern"] = challenge.pattern
        return data

    @classmethod
    def delete(cls, challenge):
        forget_files(challenge.id)
        UnwoundVerdictLeak.query.filter_by(challenge_id=challenge.id).delete()
        super().delete(challenge)

    @classmethod
    def attempt(cls, challenge, request):
        data = request.form or request.get_json()
        submission = str(data["submission"]).strip()
        identity = identity_for(challenge.id, get_current_user())
        g.unwound_verdict = {"identity": identity}
        try:
            if identity is None:
                raise Fault("a submission from an account with no team")
            s = checked_settings()
            answer = engine.team_answer(s, challenge.pattern, identity)
        except Fault as e:
            record_fault(identity, e.reason)
            g.unwound_verdict["fault"] = True
            return ChallengeResponse(status="incorrect", message=FLAG_FAULT_MESSAGE)
        correct = engine.is_flag(submission, answer)
        del answer
        if correct:
            return ChallengeResponse(status="correct", message="Correct")
        try:
            with engine.manifest(s, challenge.pattern, manifest_identities(challenge.id, [identity])) as m:
                verdict = engine.trace(s, [m], answer=submission)
        except Fault as e:
            record_fault(identity, "tracing a wrong submission: " + e.reason)
            return ChallengeResponse(status="incorrect", message="Incorrect")
        owner = verdict.get("team")
        if verdict["verdict"] == "near-miss" and owner == identity:
            g.unwound_verdict["record"] = ("near-miss", owner)
            return ChallengeResponse(status="incorrect", message=NEAR_MISS_MESSAGE)
        if verdict["verdict"] in ("team", "near-miss") and owner and owner != identity:
            g.unwound_verdict["record"] = ("leak", owner)
        return ChallengeResponse(status="incorrect", message="Incorrect")

    @classmethod
    def fail(cls, user, team, challenge, request):
        state = getattr(g, "unwound_verdict", {})
        if state.get("fault"):
            return  # the plugin failed, not the player: no attempt is counted
        data = request.form or request.get_json()
        wrong = Fails(
            user_id=user.id,
            team_id=team.id if team else None,
            challenge_id=challenge.id,
            ip=get_ip(request),
            provided=str(data["submission"]).strip(),
        )
        db.session.add(wrong)
        db.session.commit()
        if "record" in state:
            kind, owner = state["record"]
            owner_team, owner_user = identity_owner(owner)
            db.session.add(
                UnwoundVerdictLeak(
                    kind=kind,
                    challenge_id=challenge.id,
                    owner_identity=owner,
                    owner_team_id=owner_team,
                    owner_user_id=owner_user,
                    submitter_identity=state.get("identity"),
                    submitter_team_id=team.id if team else None,
                    user_id=user.id,
                    ip=get_ip(request),
                    date=datetime.datetime.utcnow(),
                    submission_id=wrong.id,
                )
            )
            db.session.commit()


def forget_files(challenge_id):
    """Drops a challenge's file records and files: made for another pattern."""
    s = settings()
    for row in UnwoundVerdictFile.query.filter_by(challenge_id=challenge_id).all():
        shutil.rmtree(engine.file_folder(s, row.identity), ignore_errors=True)
    UnwoundVerdictFile.query.filter_by(challenge_id=challenge_id).delete()
    db.session.commit()


# ---------------------------------------------------------------- the player's side

def view_data(challenge):
    """What the challenge's view shows: the download link, and the file's
    SHA-256 once it exists."""
    try:
        identity = identity_for(challenge.id, get_current_user()) if authed() else None
    except Exception:
        identity = None
    row = UnwoundVerdictFile.query.filter_by(identity=identity).first() if identity else None
    return {
        "url": url_for("unwound_verdict_download", challenge_id=challenge.id),
        "sha256": row.archive_sha256 if row else None,
    }


def player_error(status, line):
    return Response(line + "\n", status=status, mimetype="text/plain")


@authed_only
@during_ctf_time_only
@require_verified_emails
def download(challenge_id):
    # Banned users and teams never get here: CTFd's before_request banned()
    # answers every route of theirs with 403.
    user = get_current_user()
    challenge = Challenges.query.filter_by(id=challenge_id, type=PLUGIN).first()
    if challenge is None:
        abort(404)
    if not is_admin():
        if challenge.state in ("hidden", "locked"):
            abort(404)
        prerequisites = (challenge.requirements or {}).get("prerequisites", [])
        if prerequisites:
            solved = {c for (c,) in Solves.query.with_entities(Solves.challenge_id).filter_by(account_id=user.account_id)}
            existing = {c for (c,) in Challenges.query.with_entities(Challenges.id)}
            if not (solved >= set(prerequisites) & existing):
                abort(403)
    identity = identity_for(challenge.id, user)
    if identity is None:
        return player_error(403, "join a team to get its file")
    try:
        body, _ = team_file(challenge, identity, count_download=not is_admin())
    except Fault as e:
        record_fault(identity, e.reason)
        return player_error(503, PLAYER_LINE)
    except Exception as e:  # never a traceback to the player
        record_fault(identity, f"unexpected {type(e).__name__} while making the file")
        return player_error(503, PLAYER_LINE)
    return Response(
        body,
        mimetype="application/gzip",
        headers={
            "Content-Disposition": 'attachment; filename="checker.tar.gz"',
            "Cache-Control": "private, no-store",
        },
    )


# ---------------------------------------------------------------- the admin's side

# Submissions CTFd 3.8.7's attempt route (CTFd/api/v1/challenges.py,
# ChallengeAttempt.post) answers before any challenge type sees them, or
# after which it calls no solve() or fail(): the plugin records nothing of
# them.
NEVER_REACH = [
    "outside the event's time (the during_ctf_time_only decorator), or while the event is paused (ctf_paused)",
    "from an unverified e-mail address where verification is required (require_verified_emails)",
    "from a visitor not logged in, and in team mode from an account with no team",
    "for a hidden challenge (404), a locked one (403), or one whose prerequisites are unsolved (403)",
    "past the maximum attempts (lockout or timeout), or while another submission of the account holds the per-account lock",
    "faster than the incorrect-submissions-per-minute limit (ratelimited)",
    "after the account has solved the challenge: attempt() is called but neither solve() nor fail(), so no leak is recorded",
]


def nonce_ok():
    sent = request.form.get("nonce") or request.headers.get("CSRF-Token") or ""
    return bool(session.get("nonce")) and hmac.compare_digest(str(session.get("nonce")), str(sent))


def key_status():
    s = settings()
    try:
        fingerprint, reason = engine.key_fingerprint(s), None
    except Fault as e:
        fingerprint, reason = None, e.reason
    return {"path": s.key, "data": s.data, "variants": s.variants, "fingerprint": fingerprint,
            "recorded": get_config(FINGERPRINT_CONFIG), "reason": reason, "named": s.key_named}


def leaks_json():
    out = []
    for leak in UnwoundVerdictLeak.query.order_by(UnwoundVerdictLeak.id).all():
        out.append({
            "id": leak.id, "kind": leak.kind, "challenge_id": leak.challenge_id,
            "owner_identity": leak.owner_identity, "owner_team_id": leak.owner_team_id,
            "owner_user_id": leak.owner_user_id, "submitter_identity": leak.submitter_identity,
            "submitter_team_id": leak.submitter_team_id, "user_id": leak.user_id, "ip": leak.ip,
            "date": leak.date.isoformat() if leak.date else None, "submission_id": leak.submission_id,
        })
    return out


def trace_upload(name, body):
    """Names the identity behind an uploaded file or archive, against the
    manifests of every unwound_verdict challenge built from the key."""
    s = checked_settings()
    challenges = UnwoundVerdictChallenge.query.order_by(UnwoundVerdictChallenge.id).all()
    if not challenges:
        raise Fault("there is no unwound_verdict challenge to trace against")
    scratch = tempfile.mkdtemp(prefix=".trace-", dir=os.path.join(s.data, "tmp"))
    try:
        base = os.path.basename(str(name or "upload")) or "upload"
        path = os.path.join(scratch, re.sub(r"[^A-Za-z0-9._-]", "_", base))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(body)
        from contextlib import ExitStack

        with ExitStack() as stack:
            manifests = []
            for c in challenges:
                names = manifest_identities(c.id)
                if names:
                    manifests.append(stack.enter_context(engine.manifest(s, c.pattern, names)))
            if not manifests:
                return {"verdict": "none", "evidence": "no file has been handed out yet"}
            result = engine.trace(s, manifests, file=path)
            result.pop("manifest", None)  # a temporary path, removed by now
            result.pop("folder", None)
            return result
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@admins_only
def admin_page():
    message = None
    result = None
    if request.method == "POST":
        if not nonce_ok():
            abort(403)
        upload = request.files.get("file")
        if upload is None:
            message = "choose a file to trace"
        else:
            try:
                result = trace_upload(upload.filename, upload.read())
            except Fault as e:
                message = e.reason
    files = UnwoundVerdictFile.query.order_by(UnwoundVerdictFile.challenge_id, UnwoundVerdictFile.identity).all()
    with open(os.path.join(HERE, "templates", "unwound_verdict_admin.html")) as f:
        page = f.read()
    return render_template_string(
        page,
        key=key_status(),
        files=files,
        leaks=UnwoundVerdictLeak.query.order_by(UnwoundVerdictLeak.id).all(),
        faults=UnwoundVerdictFault.query.order_by(UnwoundVerdictFault.id.desc()).limit(50).all(),
        challenges=UnwoundVerdictChallenge.query.order_by(UnwoundVerdictChallenge.id).all(),
        never_reach=NEVER_REACH,
        message=message,
        result=result,
        nonce=session.get("nonce"),
    )


@admins_only
def admin_manifest():
    if not nonce_ok():
        abort(403)
    challenge = UnwoundVerdictChallenge.query.filter_by(id=request.form.get("challenge_id", type=int)).first_or_404()
    try:
        s = checked_settings()
        with engine.manifest(s, challenge.pattern, manifest_identities(challenge.id)) as m:
            with open(m, "rb") as f:
                body = f.read()
    except Fault as e:
        return player_error(503, e.reason)
    return Response(body, mimetype="application/json", headers={
        "Content-Disposition": f'attachment; filename="manifest-c{challenge.id}.json"',
        "Cache-Control": "private, no-store",
    })


# ---------------------------------------------------------------- the JSON API

# Plain routes under /api/v1/: CTFd_API_v1.add_namespace() after CTFd has
# registered the api blueprint (plugins load after it) adds no route to the
# app, so these are the app's own.  An admin token reaches them as any API
# route: CTFd reads it on a JSON request.
def api_error(status, field, line):
    return jsonify({"success": False, "errors": {field: [line]}}), status


@admins_only
def api_leaks():
    return jsonify({"success": True, "data": leaks_json()})


@admins_only
def api_trace():
    data = request.get_json(silent=True) or {}
    try:
        body = base64.b64decode(str(data.get("file") or ""), validate=True)
    except (binascii.Error, ValueError):
        return api_error(400, "file", "not base64")
    if not body:
        return api_error(400, "file", "no file")
    try:
        return jsonify({"success": True, "data": trace_upload(data.get("name"), body)})
    except Fault as e:
        return api_error(503, "", e.reason)


def load(app):
    upgrade(plugin_name=PLUGIN)
    CHALLENGE_CLASSES[PLUGIN] = UnwoundVerdictType
    register_plugin_assets_directory(app, base_path="/plugins/unwound_verdict/assets/")
    app.jinja_env.globals["unwound_verdict_view"] = view_data
    app.add_url_rule("/plugins/unwound_verdict/download/<int:challenge_id>", "unwound_verdict_download", download)
    app.add_url_rule("/admin/unwound_verdict", "unwound_verdict_admin", admin_page, methods=["GET", "POST"])
    app.add_url_rule("/admin/unwound_verdict/manifest", "unwound_verdict_manifest", admin_manifest, methods=["POST"])
    app.add_url_rule("/api/v1/unwound_verdict/leaks", "unwound_verdict_api_leaks", api_leaks, methods=["GET"])
    app.add_url_rule("/api/v1/unwound_verdict/trace", "unwound_verdict_api_trace", api_trace, methods=["POST"])
    register_admin_plugin_menu_bar("Unwound verdict", "/admin/unwound_verdict")
