"""A CTFd 3.8.7 challenge type that hands each team (or, in user mode, each
user) its own proven checker and flag, made by `variants`, and records who
submits another team's answer.

This file holds the challenge type and `load`; config.py the settings
(documented there), identity.py the identities, files.py the team files and
records, routes.py the routes, engine.py every run of variants and
models.py the tables.
"""

import datetime

from flask import Blueprint, abort, g

from CTFd.exceptions.challenges import ChallengeCreateException, ChallengeUpdateException
from CTFd.models import Fails, db
from CTFd.plugins import register_admin_plugin_menu_bar, register_plugin_assets_directory
from CTFd.plugins.challenges import CHALLENGE_CLASSES, BaseChallenge, ChallengeResponse
from CTFd.plugins.migrations import upgrade
from CTFd.utils.user import get_current_user, get_ip, is_admin

from . import engine, routes
from .config import checked_settings, settings
from .engine import Fault
from .files import (challenge_id_of, challenge_name, every_challenge, files_out, forget_files, init_log, is_move,
                    record_fault, records)
from .identity import TEST_IDENTITY, identity_for, identity_owner
from .models import PLUGIN, UnwoundVerdictChallenge, UnwoundVerdictLeak

MOVED_MESSAGE = (
    "This is what the file you downloaded for another team accepts: your team's file is another. "
    "Download it again from this challenge, and solve that one."
)
# What a player is told when their own file accepts what they sent, by the
# verdict: another input than the flag, or the flag with more after it.
NEAR_MISS_MESSAGES = {
    "accepted": "Your file accepts this input, but it is not the flag: the flag is the one "
                "input whose every term of the rule is zero.",
    "flag": "Your file reads only the first 42 bytes of the first word you sent: the flag is those "
            "42 bytes alone.",
}
FLAG_FAULT_MESSAGE = "this flag could not be checked; the organizers have been told"


def pattern_refusal(challenge, out):
    files = "1 file of this challenge is" if out == 1 else f"{out} files of this challenge are"
    return (f"{files} out, made from its pattern {challenge.pattern}: send that pattern again, or use "
            f"\"start over\" for this challenge on /admin/unwound_verdict (every team then gets a new file "
            f"and a new answer) and change the pattern after it")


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
        """A new pattern is proven first, and refused whole (nothing of the
        request saved) once a player has a file of the challenge: that file
        and its answer would be lost."""
        data = request.form or request.get_json() or {}
        pattern = str(data.get("pattern") or "").strip() if "pattern" in data else challenge.pattern
        if pattern != challenge.pattern:
            out = files_out(challenge.id)
            if out:
                db.session.rollback()
                abort(400, pattern_refusal(challenge, out))
            try:
                cls.prove_pattern(pattern)
            except Fault as e:
                db.session.rollback()
                raise ChallengeUpdateException(e.reason)
            forget_files(challenge.id)
        challenge = super().update(challenge, request)
        if challenge.pattern != pattern:
            challenge.pattern = pattern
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
        submission = str(data["submission"])
        user = get_current_user()
        identity = identity_for(challenge.id, user)
        g.unwound_verdict = {"identity": identity}
        try:
            if identity is None:
                raise Fault("a submission from an account with no team")
            return cls.judge(challenge, identity, user.id, submission)
        except Exception as e:  # never a silent "Incorrect", never a traceback
            reason = e.reason if isinstance(e, Fault) else f"unexpected {type(e).__name__} while checking a flag"
            record_fault(identity, reason)
            g.unwound_verdict["fault"] = True
            return ChallengeResponse(status="incorrect", message=FLAG_FAULT_MESSAGE)

    @staticmethod
    def judge(challenge, identity, user_id, submission):
        """One run of variants answers whose flag the submission is, or
        whose file accepts it, among every unwound_verdict challenge's
        identities that have a file; what no file can accept needs none.
        Another team's identity is a leak, or a move when USER_ID
        downloaded that identity's file themselves, as its member then."""
        patterns = every_challenge()
        if not engine.could_be_an_answer(submission, [p for _, p in patterns]):
            return ChallengeResponse(status="incorrect", message="Incorrect")
        s = checked_settings()
        verdict = engine.submission(s, records(patterns), submission,
                                    {"challenge": challenge_name(challenge.id), "identity": identity})
        if verdict["verdict"] == "none":
            return ChallengeResponse(status="incorrect", message="Incorrect")
        if engine.is_correct(verdict, challenge_name(challenge.id), identity):
            return ChallengeResponse(status="correct", message="Correct")
        owner, what = verdict["identity"], verdict["verdict"]
        if owner == identity:
            # The own file accepts it: another input, or the flag with more.
            g.unwound_verdict["record"] = ("near-miss", owner, what, challenge.id)
            return ChallengeResponse(status="incorrect", message=NEAR_MISS_MESSAGES[what])
        owner_challenge = challenge_id_of(verdict["challenge"])
        if is_move(owner, identity, user_id):
            # A member who moved: the file they had is their old team's.
            g.unwound_verdict["record"] = ("move", owner, what, owner_challenge)
            return ChallengeResponse(status="incorrect", message=MOVED_MESSAGE)
        g.unwound_verdict["record"] = ("leak", owner, what, owner_challenge)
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
            kind, owner, what, owner_challenge = state["record"]
            owner_team, owner_user = identity_owner(owner)
            db.session.add(
                UnwoundVerdictLeak(
                    kind=kind,
                    what=what,
                    challenge_id=challenge.id,
                    owner_identity=owner,
                    owner_challenge_id=owner_challenge,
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


def load(app):
    upgrade(plugin_name=PLUGIN)
    init_log(app)
    # The data folder's rules, and what a worker killed in the middle of a
    # run left in data/tmp; a fault is logged and counted as any other.
    try:
        engine.check_data(settings(app))
        engine.sweep(settings(app))
    except (Fault, OSError) as e:
        record_fault(None, e.reason if isinstance(e, Fault) else f"data/tmp cannot be swept: {e.strerror or e}")
    CHALLENGE_CLASSES[PLUGIN] = UnwoundVerdictType
    register_plugin_assets_directory(app, base_path="/plugins/unwound_verdict/assets/")
    app.jinja_env.globals["unwound_verdict_view"] = routes.view_data
    app.add_url_rule("/plugins/unwound_verdict/download/<int:challenge_id>", "unwound_verdict_download", routes.download)
    app.add_url_rule("/admin/unwound_verdict", "unwound_verdict_admin", routes.admin_page, methods=["GET", "POST"])
    app.add_url_rule("/admin/unwound_verdict/manifest", "unwound_verdict_manifest", routes.admin_manifest, methods=["POST"])
    app.add_url_rule("/admin/unwound_verdict/start_over", "unwound_verdict_start_over", routes.admin_start_over,
                     methods=["POST"])
    app.add_url_rule("/admin/unwound_verdict/progress", "unwound_verdict_progress", routes.admin_progress)
    app.add_url_rule("/api/v1/unwound_verdict/leaks", "unwound_verdict_api_leaks", routes.api_leaks, methods=["GET"])
    app.add_url_rule("/api/v1/unwound_verdict/progress", "unwound_verdict_api_progress", routes.api_progress,
                     methods=["GET"])
    app.add_url_rule("/api/v1/unwound_verdict/faults", "unwound_verdict_api_faults", routes.api_faults, methods=["GET"])
    app.add_url_rule("/api/v1/unwound_verdict/trace", "unwound_verdict_api_trace", routes.api_trace, methods=["POST"])
    register_admin_plugin_menu_bar("Unwound verdict", "/admin/unwound_verdict")
    # First of all the request handlers: CTFd's own read a form whole.
    app.before_request_funcs.setdefault(None, []).insert(0, routes.refuse_oversized_upload)
