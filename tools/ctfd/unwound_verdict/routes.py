"""The plugin's routes: the player's download, the admin's page and
manifest, and the JSON API; `load` adds them to the app.  Every route that
meets a Fault answers through fault_reply."""

import base64
import binascii
import hmac
import os

from flask import Response, abort, jsonify, render_template_string, request, session, url_for

from CTFd.models import Challenges, Solves
from CTFd.utils import get_config
from CTFd.utils.decorators import admins_only, authed_only, during_ctf_time_only, require_verified_emails
from CTFd.utils.user import authed, get_current_user, is_admin

from . import engine
from .config import FINGERPRINT_CONFIG, HERE, checked_settings, settings, upload_cap
from .engine import PLAYER_LINE, Fault
from .files import challenge_name, record_fault, records, team_file, trace_upload
from .identity import identity_for
from .models import PLUGIN, UnwoundVerdictChallenge, UnwoundVerdictFault, UnwoundVerdictFile, UnwoundVerdictLeak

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


def text_reply(status, line):
    return Response(line + "\n", status=status, mimetype="text/plain")


def api_error(status, field, line):
    return jsonify({"success": False, "errors": {field: [line]}}), status


def fault_reply(fault, to, identity=None):
    """The reply of a route that FAULT stopped, by whom it answers (TO):
      "player"      one line, 503; the reason is recorded for the admin page
                    against IDENTITY
      "admin"       the reason as text, 503
      "admin page"  the admin page, showing the reason
      "api"         the API's error, 503, with the reason"""
    if to == "player":
        record_fault(identity, fault.reason)
        return text_reply(503, PLAYER_LINE)
    if to == "admin":
        return text_reply(503, fault.reason)
    if to == "admin page":
        return admin_page_reply(message=fault.reason)
    if to == "api":
        return api_error(503, "", fault.reason)
    raise ValueError(f"no reply to {to!r}")


def unexpected(error, doing):
    """A Fault for an error no Fault foresaw: its kind only, never its text."""
    return Fault(f"unexpected {type(error).__name__} while {doing}")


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
        return text_reply(403, "join a team to get its file")
    try:
        body, _ = team_file(challenge, identity, count_download=not is_admin())
    except Fault as e:
        return fault_reply(e, "player", identity)
    except Exception as e:  # never a traceback to the player
        return fault_reply(unexpected(e, "making the file"), "player", identity)
    return Response(
        body,
        mimetype="application/gzip",
        headers={
            "Content-Disposition": 'attachment; filename="checker.tar.gz"',
            "Cache-Control": "private, no-store",
        },
    )


# ---------------------------------------------------------------- the admin's side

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


def admin_page_reply(message=None, result=None):
    """The admin page, with MESSAGE or a trace's RESULT above its tables."""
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


# Room around an uploaded file in its request: a form's other fields and
# boundaries, and a JSON body's base64 (4 bytes for each 3).
FORM_ROOM = 64 << 10


def upload_room(endpoint, cap):
    return cap * 4 // 3 + FORM_ROOM if endpoint == "unwound_verdict_api_trace" else cap + FORM_ROOM


def refuse_oversized_upload():
    """Before any other request handler (CTFd's own nonce check reads a form
    whole): an upload to trace whose Content-Length is over the cap, or
    that gives none, is answered with one line and not read."""
    if request.method != "POST" or request.endpoint not in ("unwound_verdict_admin", "unwound_verdict_api_trace"):
        return None
    cap, name = upload_cap()
    length = request.content_length
    if length is not None and length <= upload_room(request.endpoint, cap):
        return None
    line = (f"the upload is {length} bytes, over {name} of {cap} bytes" if length is not None
            else "an upload must give its length (Content-Length)")
    if request.endpoint == "unwound_verdict_api_trace":
        return api_error(413, "file", line)
    if not is_admin():
        abort(403)
    return admin_page_reply(message=line)


@admins_only
def admin_page():
    if request.method != "POST":
        return admin_page_reply()
    if not nonce_ok():
        abort(403)
    upload = request.files.get("file")
    if upload is None:
        return admin_page_reply(message="choose a file to trace")
    cap, name = upload_cap()
    body = upload.stream.read(cap + 1)
    if len(body) > cap:
        return admin_page_reply(message=f"the file is over {name} of {cap} bytes")
    try:
        result = trace_upload(body)
    except Fault as e:
        return fault_reply(e, "admin page")
    except Exception as e:  # never a traceback
        return fault_reply(unexpected(e, "tracing the file"), "admin page")
    return admin_page_reply(result=result)


@admins_only
def admin_manifest():
    if not nonce_ok():
        abort(403)
    challenge = UnwoundVerdictChallenge.query.filter_by(id=request.form.get("challenge_id", type=int)).first_or_404()
    try:
        s = checked_settings()
        body = engine.manifest(s, records([(challenge.id, challenge.pattern)], digests=True), challenge_name(challenge.id))
    except Fault as e:
        return fault_reply(e, "admin")
    except Exception as e:
        return fault_reply(unexpected(e, "making the manifest"), "admin")
    return Response(body, mimetype="application/json", headers={
        "Content-Disposition": f'attachment; filename="manifest-c{challenge.id}.json"',
        "Cache-Control": "private, no-store",
    })


# ---------------------------------------------------------------- the JSON API

# Plain routes under /api/v1/: CTFd_API_v1.add_namespace() after CTFd has
# registered the api blueprint (plugins load after it) adds no route to the
# app, so these are the app's own.  An admin token reaches them as any API
# route: CTFd reads it on a JSON request.

def leaks_json():
    out = []
    for leak in UnwoundVerdictLeak.query.order_by(UnwoundVerdictLeak.id).all():
        out.append({
            "id": leak.id, "kind": leak.kind, "what": leak.what, "challenge_id": leak.challenge_id,
            "owner_challenge_id": leak.owner_challenge_id,
            "owner_identity": leak.owner_identity, "owner_team_id": leak.owner_team_id,
            "owner_user_id": leak.owner_user_id, "submitter_identity": leak.submitter_identity,
            "submitter_team_id": leak.submitter_team_id, "user_id": leak.user_id, "ip": leak.ip,
            "date": leak.date.isoformat() if leak.date else None, "submission_id": leak.submission_id,
        })
    return out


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
    cap, name = upload_cap()
    if len(body) > cap:
        return api_error(413, "file", f"the file is over {name} of {cap} bytes")
    try:
        return jsonify({"success": True, "data": trace_upload(body)})
    except Fault as e:
        return fault_reply(e, "api")
    except Exception as e:
        return fault_reply(unexpected(e, "tracing the file"), "api")
