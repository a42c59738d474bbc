"""The plugin's routes: the player's download, the admin's page and
manifest, and the JSON API; `load` adds them to the app.  Every route that
meets a Fault answers through fault_reply."""

import base64
import binascii
import hmac
import os

from flask import Response, abort, jsonify, redirect, render_template_string, request, session, url_for
from sqlalchemy import func, or_

from CTFd.constants.config import ChallengeVisibilityTypes, ConfigTypes
from CTFd.models import Challenges, Solves, Teams, Users, db
from CTFd.utils import get_config
from CTFd.utils.config import ctf_name
from CTFd.utils.dates import ctf_ended, ctftime, view_after_ctf
from CTFd.utils.decorators import admins_only
from CTFd.utils.security.signing import BadSignature, serialize, unserialize
from CTFd.utils.user import authed, get_current_user, get_ip, is_admin

from . import engine
from .config import FINGERPRINT_CONFIG, HERE, KEY_MADE_CONFIG, checked_settings, key_fingerprint, settings, upload_cap
from .engine import PLAYER_LINE, Fault
from .files import challenge_name, files_out_by_challenge, record_fault, records, start_over, team_file, trace_upload
from .identity import identity_challenge, identity_for
from .models import (PLUGIN, UnwoundVerdictChallenge, UnwoundVerdictDownload, UnwoundVerdictFault,
                     UnwoundVerdictFile, UnwoundVerdictLeak, UnwoundVerdictStartOver)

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
    """What the challenge's view shows: the download link, carrying a token
    of the account as CTFd's own file links do, and the file's SHA-256
    once it exists."""
    try:
        user = get_current_user() if authed() else None
        identity = identity_for(challenge.id, user) if user else None
    except Exception:
        user, identity = None, None
    row = UnwoundVerdictFile.query.filter_by(identity=identity).first() if identity else None
    token = link_token(challenge.id, user) if identity else None
    return {
        "url": url_for("unwound_verdict_download", challenge_id=challenge.id, token=token),
        "sha256": row.archive_sha256 if row else None,
    }


# A link's token is CTFd's signed serialization, read for the hour CTFd
# reads its file links' tokens for.  CTFd signs those with the same
# SECRET_KEY and no salt, so the account is named in a field of the
# plugin's own: a token of a CTFd file link names none here, and one of
# ours names no CTFd file (views.files reads file_id).
LINK_FIELD = PLUGIN
LINK_MAX_AGE = 3600


def link_token(challenge_id, user):
    return serialize({LINK_FIELD: {"user_id": user.id, "team_id": user.team_id, "challenge_id": challenge_id}})


def link_account(challenge_id):
    """The account a link's token names for this challenge: a dict, or None
    when there is no token, or it expired, was altered or is another
    challenge's."""
    token = request.args.get("token")
    if not token:
        return None
    try:
        named = unserialize(token, max_age=LINK_MAX_AGE)
    except BadSignature:  # expired or altered
        return None
    named = named.get(LINK_FIELD) if isinstance(named, dict) else None
    if not isinstance(named, dict) or named.get("challenge_id") != challenge_id:
        return None
    return named


def downloader(challenge_id):
    """(user, None) for the account a download is for, or (None, the
    refusal).  With a session it is the session's, and the link's token is
    not needed (as views.files reads none then); a token naming another
    account is refused, not served as the session's own.  Without a
    session, the token names the account, as `wget LINK` asks."""
    named = link_account(challenge_id)
    if authed():
        user = get_current_user()
        if named is not None and named.get("user_id") != user.id:
            return None, text_reply(403, "this link is another account's: open the challenge for your own")
        return user, None
    if "token" not in request.args:
        # As authed_only answers.
        if request.is_json:
            abort(403)
        return None, redirect(url_for("auth.login", next=request.full_path))
    if named is None:
        return None, text_reply(403, "this link has expired or is not whole: open the challenge again for a new one")
    user = Users.query.filter_by(id=named.get("user_id")).first()
    if user is None or user.team_id != named.get("team_id"):
        return None, text_reply(403, "this link is not this account's any more: open the challenge again")
    # CTFd's before_request banned() stops a session's banned user or team;
    # views.files checks a token's.
    if user.banned or (user.team_id and Teams.query.with_entities(Teams.banned).filter_by(id=user.team_id).scalar()):
        return None, text_reply(403, "this account is banned from this CTF")
    return user, None


def refusal(challenge, user):
    """Why USER gets no file of CHALLENGE, as CTFd refuses: views.files for
    who may see challenges and when, the challenge API for e-mail
    verification, the challenge's state and its prerequisites.  CTFd's
    decorators read the session's account, and a token's request has none,
    so each rule is applied to the account here with CTFd's own helpers.
    None when it may have its file."""
    admin = user.type == "admin"
    if admin:
        return None
    if get_config(ConfigTypes.CHALLENGE_VISIBILITY) == ChallengeVisibilityTypes.ADMINS:
        return text_reply(403, "challenges are visible to admins only")
    if not ctftime() and not (ctf_ended() and view_after_ctf()):
        return text_reply(403, f"{ctf_name()} has ended" if ctf_ended() else f"{ctf_name()} has not started yet")
    if get_config("verify_emails") and not user.verified:
        return text_reply(403, "confirm your e-mail address first")
    if challenge.state in ("hidden", "locked"):
        abort(404)
    prerequisites = (challenge.requirements or {}).get("prerequisites", [])
    if prerequisites:
        solved = {c for (c,) in Solves.query.with_entities(Solves.challenge_id).filter_by(account_id=user.account_id)}
        existing = {c for (c,) in Challenges.query.with_entities(Challenges.id)}
        if not solved >= set(prerequisites) & existing:
            abort(403)
    return None


def download(challenge_id):
    user, refused = downloader(challenge_id)
    if refused is not None:
        return refused
    challenge = Challenges.query.filter_by(id=challenge_id, type=PLUGIN).first()
    if challenge is None:
        abort(404)
    refused = refusal(challenge, user)
    if refused is not None:
        return refused
    identity = identity_for(challenge.id, user)
    if identity is None:
        return text_reply(403, "join a team to get its file")
    headers = {"Content-Disposition": 'attachment; filename="checker.tar.gz"', "Cache-Control": "private, no-store"}
    if request.method == "HEAD":
        # What a GET would answer, but no file is made and none counted.
        return Response(iter(()), mimetype="application/gzip", headers=headers)
    try:
        body, _ = team_file(challenge, identity, None if user.type == "admin" else (user.id, get_ip(request)))
    except Fault as e:
        return fault_reply(e, "player", identity)
    except Exception as e:  # never a traceback to the player
        return fault_reply(unexpected(e, "making the file"), "player", identity)
    return Response(body, mimetype="application/gzip", headers=headers)


# ---------------------------------------------------------------- the admin's side

def nonce_ok():
    sent = request.form.get("nonce") or request.headers.get("CSRF-Token") or ""
    return bool(session.get("nonce")) and hmac.compare_digest(str(session.get("nonce")), str(sent))


def key_status():
    s = settings()
    try:
        fingerprint, reason = key_fingerprint(s), None
    except Fault as e:
        fingerprint, reason = None, e.reason
    return {"path": s.key, "data": s.data, "variants": s.variants, "fingerprint": fingerprint,
            "recorded": get_config(FINGERPRINT_CONFIG), "reason": reason, "named": s.key_named,
            "made": get_config(KEY_MADE_CONFIG)}


def admin_page_reply(message=None, result=None):
    """The admin page, with MESSAGE or a trace's RESULT above its tables."""
    leaks, pages = leaks_listing(admin_page=True)
    return render_template_string(
        template("unwound_verdict_admin.html"),
        key=key_status(),
        leaks=leaks,
        pages=pages,
        faults=faults_listing(admin_page=True)[0],
        challenges=UnwoundVerdictChallenge.query.order_by(UnwoundVerdictChallenge.id).all(),
        files_out=files_out_by_challenge(),
        start_overs=start_overs_listing(),
        never_reach=NEVER_REACH,
        what=WHAT,
        message=message,
        result=result,
        nonce=session.get("nonce"),
    )


def start_overs_listing():
    rows = UnwoundVerdictStartOver.query.order_by(UnwoundVerdictStartOver.id).all()
    names = Names(users=[r.user_id for r in rows], challenges=[r.challenge_id for r in rows])
    return [{"challenge": names.challenge(r.challenge_id), "user": names.user(r.user_id), "date": r.date,
             "files": r.files} for r in rows]


def template(name):
    with open(os.path.join(HERE, "templates", name)) as f:
        return f.read()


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
def admin_progress():
    rows, pages = progress_listing(admin_page=True)
    return render_template_string(
        template("unwound_verdict_progress.html"),
        rows=rows,
        pages=pages,
        challenges=UnwoundVerdictChallenge.query.order_by(UnwoundVerdictChallenge.id).all(),
        challenge_id=request.args.get("challenge_id", type=int),
    )


@admins_only
def admin_start_over():
    if not nonce_ok():
        abort(403)
    challenge = UnwoundVerdictChallenge.query.filter_by(id=request.form.get("challenge_id", type=int)).first_or_404()
    out = start_over(challenge.id, get_current_user().id)
    return admin_page_reply(message=(
        f"Started over {challenge.name} (c{challenge.id}): the {out} file{'' if out == 1 else 's'} players had "
        f"{'is' if out == 1 else 'are'} forgotten; each team's "
        f"next download is a new file with a new answer, and its pattern may change now"))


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


# ---------------------------------------------------------------- lists, a page at a time

# Rows a page, as CTFd's own lists: 50 on an admin page; the API's
# per_page, 50 unless asked, up to 100.
ADMIN_PAGE_ROWS = 50
API_ROWS = 50
API_MAX_ROWS = 100

# What a leak's submission was, by its record's "what".
WHAT = {"flag": "the owner's flag", "accepted": "an input the owner's file accepts"}


def page_of(query, admin_page):
    page = abs(request.args.get("page", 1, type=int)) or 1
    per_page = ADMIN_PAGE_ROWS
    if not admin_page:
        per_page = min(max(request.args.get("per_page", API_ROWS, type=int), 1), API_MAX_ROWS)
    return query.paginate(page=page, per_page=per_page, error_out=False)


def pagination(pages):
    return {"page": pages.page, "next": pages.next_num, "prev": pages.prev_num, "pages": pages.pages,
            "per_page": pages.per_page, "total": pages.total}


class Names:
    """The names of the teams, users and challenges a page shows, one query
    a kind whatever its rows, each named with its link to CTFd's own admin
    page: {"id", "name", "url"} (name None once deleted)."""

    def __init__(self, teams=(), users=(), challenges=()):
        self.names = {"teams": self._of(Teams, teams), "users": self._of(Users, users),
                      "challenges": self._of(Challenges, challenges)}

    @staticmethod
    def _of(model, ids):
        ids = {i for i in ids if i is not None}
        if not ids:
            return {}
        return dict(model.query.with_entities(model.id, model.name).filter(model.id.in_(ids)).all())

    def _named(self, kind, id):
        if id is None:
            return None
        return {"id": id, "name": self.names[kind].get(id),
                "url": url_for(f"admin.{kind}_detail", **{kind[:-1] + "_id": id})}

    def team(self, id):
        return self._named("teams", id)

    def user(self, id):
        return self._named("users", id)

    def challenge(self, id):
        return self._named("challenges", id)


def leaks_listing(admin_page):
    """A page of the leaks, moves and near misses, oldest first, each with
    its names."""
    pages = page_of(UnwoundVerdictLeak.query.order_by(UnwoundVerdictLeak.id), admin_page)
    leaks = pages.items
    names = Names(teams=[x.owner_team_id for x in leaks] + [x.submitter_team_id for x in leaks],
                  users=[x.owner_user_id for x in leaks] + [x.user_id for x in leaks],
                  challenges=[x.challenge_id for x in leaks] + [owner_challenge_of(x) for x in leaks])
    rows = []
    for leak in leaks:
        owner_challenge = owner_challenge_of(leak)
        rows.append({
            "id": leak.id, "kind": leak.kind, "what": leak.what, "challenge_id": leak.challenge_id,
            "owner_challenge_id": owner_challenge, "owner_identity": leak.owner_identity, "owner_team_id": leak.owner_team_id,
            "owner_user_id": leak.owner_user_id, "submitter_identity": leak.submitter_identity,
            "submitter_team_id": leak.submitter_team_id, "user_id": leak.user_id, "ip": leak.ip,
            "date": leak.date.isoformat() if leak.date else None, "submission_id": leak.submission_id,
            "challenge": names.challenge(leak.challenge_id),
            # A flag of another challenge than the one it was submitted to.
            "owner_challenge": names.challenge(owner_challenge) if owner_challenge != leak.challenge_id else None,
            "owner_team": names.team(leak.owner_team_id), "owner_user": names.user(leak.owner_user_id),
            "submitter_team": names.team(leak.submitter_team_id), "user": names.user(leak.user_id),
        })
    return rows, pages


def owner_challenge_of(leak):
    """The challenge of a leak's owner identity: recorded since
    b7d3a1c2e9f4, and named by the identity before it."""
    return leak.owner_challenge_id if leak.owner_challenge_id is not None else identity_challenge(leak.owner_identity)


def progress_listing(admin_page):
    """A page of the identities that have a file (of the challenge the
    request names, or of all), each with who downloaded it when, its near
    misses, leaks either way, moves, and its solve: a fixed number of
    queries a page, whatever its rows."""
    query = UnwoundVerdictFile.query.filter(
        or_(UnwoundVerdictFile.team_id.isnot(None), UnwoundVerdictFile.user_id.isnot(None)))  # no admin's preview
    challenge_id = request.args.get("challenge_id", type=int)
    if challenge_id:
        query = query.filter_by(challenge_id=challenge_id)
    pages = page_of(query.order_by(UnwoundVerdictFile.challenge_id, UnwoundVerdictFile.id), admin_page)
    files = pages.items
    if not files:
        return [], pages
    ids, identities = [f.id for f in files], [f.identity for f in files]
    d = UnwoundVerdictDownload
    downloads = {}
    for file_id, user_id, first, last, count in (
            db.session.query(d.file_id, d.user_id, func.min(d.date), func.max(d.date), func.count(d.id))
            .filter(d.file_id.in_(ids)).group_by(d.file_id, d.user_id).order_by(func.min(d.date))):
        downloads.setdefault(file_id, []).append((user_id, first, last, count))
    leak = UnwoundVerdictLeak
    as_owner, as_submitter = {}, {}
    for side, counts in ((leak.owner_identity, as_owner), (leak.submitter_identity, as_submitter)):
        for identity, kind, count in (db.session.query(side, leak.kind, func.count(leak.id))
                                      .filter(side.in_(identities)).group_by(side, leak.kind)):
            counts[identity, kind] = count
    team_ids = [f.team_id for f in files if f.team_id is not None]
    user_ids = [f.user_id for f in files if f.user_id is not None]
    solved = {}
    for cid, team_id, user_id, date in Solves.query.with_entities(
            Solves.challenge_id, Solves.team_id, Solves.user_id, Solves.date).filter(
            Solves.challenge_id.in_({f.challenge_id for f in files}),
            or_(Solves.team_id.in_(team_ids), Solves.user_id.in_(user_ids))):
        solved.setdefault((cid, team_id), date)
        solved.setdefault((cid, None, user_id), date)
    names = Names(teams=team_ids, users=user_ids + [u for rows in downloads.values() for u, *_ in rows],
                  challenges=[f.challenge_id for f in files])

    def when(date):
        return date.isoformat() if date else None

    rows = []
    for f in files:
        solve = solved.get((f.challenge_id, f.team_id)) if f.team_id else solved.get((f.challenge_id, None, f.user_id))
        rows.append({
            "identity": f.identity, "challenge": names.challenge(f.challenge_id),
            "team": names.team(f.team_id), "user": names.user(f.user_id),
            "archive_sha256": f.archive_sha256, "first_download": when(f.first_download),
            "downloads": [{"user": names.user(u), "first": when(first), "last": when(last), "count": count}
                          for u, first, last, count in downloads.get(f.id, [])],
            "near_misses": as_owner.get((f.identity, "near-miss"), 0),
            "leaked_by_others": as_owner.get((f.identity, "leak"), 0),
            "leaked_of_others": as_submitter.get((f.identity, "leak"), 0),
            "moves": as_submitter.get((f.identity, "move"), 0),
            "solved": when(solve),
        })
    return rows, pages


def faults_listing(admin_page):
    """A page of the faults, the latest first: each reason once, with how
    often it came, first and last."""
    f = UnwoundVerdictFault
    last = func.coalesce(f.last_date, f.date)
    pages = page_of(f.query.order_by(last.desc(), f.id.desc()), admin_page)
    rows = [{"id": x.id, "reason": x.reason, "count": x.count or 1, "identity": x.identity,
             "first": x.date.isoformat() if x.date else None,
             "last": (x.last_date or x.date).isoformat() if (x.last_date or x.date) else None} for x in pages.items]
    return rows, pages


# ---------------------------------------------------------------- the JSON API

# Plain routes under /api/v1/: CTFd_API_v1.add_namespace() after CTFd has
# registered the api blueprint (plugins load after it) adds no route to the
# app, so these are the app's own.  An admin token reaches them as any API
# route: CTFd reads it on a JSON request.

def listed(rows, pages):
    return jsonify({"meta": {"pagination": pagination(pages)}, "success": True, "data": rows})


@admins_only
def api_leaks():
    return listed(*leaks_listing(admin_page=False))


@admins_only
def api_faults():
    return listed(*faults_listing(admin_page=False))


@admins_only
def api_progress():
    return listed(*progress_listing(admin_page=False))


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
