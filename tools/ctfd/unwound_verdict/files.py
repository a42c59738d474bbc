"""Team files and the plugin's records of them: one identity's file made,
proven and served, the records variants judges submissions, traces and
manifests from, an uploaded file traced, and the faults recorded for the
admin page."""

import datetime
import hashlib
import hmac
import os
import shutil

import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError

from CTFd.models import db

from . import engine
from .config import checked_settings, release_connection, settings
from .engine import Fault
from .identity import identity_owner
from .models import UnwoundVerdictChallenge, UnwoundVerdictFault, UnwoundVerdictFile


def record_fault(identity, reason):
    try:
        db.session.rollback()
        db.session.add(UnwoundVerdictFault(date=datetime.datetime.utcnow(), identity=identity, reason=reason[:500]))
        db.session.commit()
    except Exception:
        db.session.rollback()


def team_file(challenge, identity, count_download):
    """The identity's checker.tar.gz as bytes, with its SHA-256: stamped and
    proven on first use, under the database claim and the data folder's
    lock; later the same bytes, checked against the recorded SHA-256.  A
    record is served only while it was made under the challenge's pattern
    and the event's key, and a folder on disk only when its bytes are the
    record's: anything else there is removed and the file made again."""
    s = checked_settings()
    made_under = {"pattern": challenge.pattern, "key_fingerprint": s.fingerprint}
    row = UnwoundVerdictFile.query.filter_by(identity=identity).first()
    folder = engine.file_folder(s, identity)
    archive = os.path.join(folder, "checker.tar.gz")
    if row is not None and row.archive_sha256 and _made_under(row, made_under):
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
        team_id, user_id = identity_owner(identity)
        try:
            db.session.add(UnwoundVerdictFile(identity=identity, challenge_id=challenge.id, team_id=team_id, user_id=user_id))
            db.session.commit()
        except IntegrityError:
            db.session.rollback()  # another worker or server claimed it first
    with engine.locked(s, identity):
        # A new transaction, so that what was committed before the lock was
        # taken is seen (MariaDB's reads repeat the transaction's first).
        release_connection()
        row = UnwoundVerdictFile.query.filter_by(identity=identity).populate_existing().first()
        if row is None:
            raise Fault(f"the record of {identity} was dropped while its file was asked for (was the pattern changed?)")
        if row.archive_sha256 and not _made_under(row, made_under):
            raise Fault(f"the recorded file of {identity} was made under another pattern or key than the challenge's now")
        body = read_recorded(archive, row.archive_sha256) if row.archive_sha256 else None
        if body is None:
            made = engine.stamp(s, challenge.pattern, identity, folder)
            if row.archive_sha256 is None:
                # The record and the first download in one commit, on the
                # claim only: a claim dropped meanwhile records nothing.
                record = dict(made, **made_under)
                if count_download:
                    record["first_download"] = datetime.datetime.utcnow()
                claimed = UnwoundVerdictFile.query.filter_by(identity=identity, archive_sha256=None).update(record)
                db.session.commit()
                if claimed != 1:
                    shutil.rmtree(folder, ignore_errors=True)
                    raise Fault(f"the record of {identity} was dropped while its file was made (was the pattern changed?)")
                row = UnwoundVerdictFile.query.filter_by(identity=identity).populate_existing().one()
            elif made["archive_sha256"] != row.archive_sha256:
                shutil.rmtree(folder, ignore_errors=True)
                raise Fault(f"the file made again for {identity} differs from the recorded one (was the key or pattern changed?)")
            body = read_recorded(archive, row.archive_sha256)
            if body is None:
                raise Fault(f"the file of {identity} changed on disk while it was read")
        if count_download and row.first_download is None:
            row.first_download = datetime.datetime.utcnow()
            db.session.commit()
        return body, row.archive_sha256


def _made_under(row, made_under):
    return all(getattr(row, field) == value for field, value in made_under.items())


def read_recorded(archive, sha256):
    """The archive's bytes when they are the recorded ones, else None."""
    try:
        with open(archive, "rb") as f:
            body = f.read()
    except OSError:
        return None
    return body if hmac.compare_digest(hashlib.sha256(body).hexdigest(), sha256) else None


def challenge_name(challenge_id):
    """A challenge's name in the records variants reads."""
    return f"c{challenge_id}"


def challenge_id_of(name):
    return int(name[1:]) if name.startswith("c") and name[1:].isdigit() else None


def records(challenges, digests=False):
    """What variants judges from the key: for each of CHALLENGES ((id,
    pattern) pairs), its name, its pattern and the identities that have a
    file (an answer is known only to someone who had its file), with
    DIGESTS the two SHA-256 the record holds of each file made."""
    owners = _owners_with_digests() if digests else _owners()
    return [{"name": challenge_name(c), "pattern": p, "identities": owners.get(c, [])} for c, p in challenges]


def _owners_with_digests():
    owners = {}
    for row in UnwoundVerdictFile.query.with_entities(
            UnwoundVerdictFile.challenge_id, UnwoundVerdictFile.identity, UnwoundVerdictFile.checker_sha256,
            UnwoundVerdictFile.archive_sha256).order_by(UnwoundVerdictFile.id):
        entry = {"identity": row.identity}
        if row.checker_sha256 and row.archive_sha256:
            entry.update(checker_sha256=row.checker_sha256, archive_sha256=row.archive_sha256)
        owners.setdefault(row.challenge_id, []).append(entry)
    return owners


# The identities that have a file, by challenge, as this worker last read
# them, with the count and the largest id of the rows they came from.  Rows
# are only added and removed, never changed, and MariaDB and PostgreSQL
# never give an id twice, so an equal pair is an equal set; a submission
# then reads two numbers, not thousands of rows.  SQLite may give a removed
# largest id again: there every submission reads the rows.
_seen = {"rows": None, "owners": {}}


def _ids_given_once():
    return db.engine.dialect.name != "sqlite"


def _owners():
    if not _ids_given_once():
        return _read_owners()
    rows = tuple(db.session.query(sa.func.count(UnwoundVerdictFile.id), sa.func.max(UnwoundVerdictFile.id)).one())
    if rows != _seen["rows"]:
        _seen.update(rows=rows, owners=_read_owners())
    return _seen["owners"]


def _read_owners():
    owners = {}
    for challenge_id, identity in UnwoundVerdictFile.query.with_entities(
            UnwoundVerdictFile.challenge_id, UnwoundVerdictFile.identity).order_by(UnwoundVerdictFile.id):
        owners.setdefault(challenge_id, []).append({"identity": identity})
    return owners


def every_challenge():
    """(id, pattern) of every unwound_verdict challenge."""
    return UnwoundVerdictChallenge.query.with_entities(
        UnwoundVerdictChallenge.id, UnwoundVerdictChallenge.pattern).order_by(UnwoundVerdictChallenge.id).all()


def forget_files(challenge_id):
    """Drops a challenge's file records and files: made for another pattern."""
    s = settings()
    for row in UnwoundVerdictFile.query.filter_by(challenge_id=challenge_id).all():
        shutil.rmtree(engine.file_folder(s, row.identity), ignore_errors=True)
    UnwoundVerdictFile.query.filter_by(challenge_id=challenge_id).delete()
    db.session.commit()


def trace_upload(body):
    """Names the identity behind an uploaded file or archive among every
    unwound_verdict challenge's identities, from the key and the records."""
    s = checked_settings()
    challenges = every_challenge()
    if not challenges:
        raise Fault("there is no unwound_verdict challenge to trace against")
    listed = records(challenges, digests=True)
    if not any(c["identities"] for c in listed):
        return {"verdict": "none", "evidence": "no file has been handed out yet"}
    result = engine.trace(s, listed, body)
    for made_up in ("folder", "line"):  # of a teams file this trace had none of
        result.pop(made_up, None)
    if "challenge" in result:
        result["challenge_id"] = challenge_id_of(str(result.pop("challenge")))
    return result
