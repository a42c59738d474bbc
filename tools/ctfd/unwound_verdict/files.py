"""Team files and the plugin's records of them: one identity's file made,
proven and served, the records variants judges submissions, traces and
manifests from, an uploaded file traced, and the faults recorded for the
admin page."""

import datetime
import hashlib
import hmac
import logging
import logging.handlers
import os
import shutil
import sys
import time

import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError

from CTFd.models import db

from . import engine
from .config import checked_settings, release_connection, settings
from .engine import Fault
from .identity import identity_owner
from .models import (PLUGIN, UnwoundVerdictChallenge, UnwoundVerdictDownload, UnwoundVerdictFault, UnwoundVerdictFile,
                     UnwoundVerdictStartOver)


# The plugin's log, configured as CTFd configures its own "submissions"
# log (CTFd/utils/initialization: init_logs): LOG_FOLDER/unwound_verdict.log,
# rotated at 10 MB with 5 kept, and standard output.
LOG = logging.getLogger(PLUGIN)
LOG_FILE = "unwound_verdict.log"


def init_log(app):
    LOG.setLevel(logging.INFO)
    LOG.propagate = 0
    for handler in list(LOG.handlers):  # a second app in one process: its own folder
        LOG.removeHandler(handler)
        handler.close()
    folder = app.config["LOG_FOLDER"]
    try:
        os.makedirs(folder, exist_ok=True)
        LOG.addHandler(logging.handlers.RotatingFileHandler(os.path.join(folder, LOG_FILE), maxBytes=10485760,
                                                            backupCount=5))
    except OSError:
        pass  # as CTFd: standard output still has it
    LOG.addHandler(logging.StreamHandler(stream=sys.stdout))


def record_fault(identity, reason):
    """Logs a fault and counts it in its reason's row."""
    reason = reason[:500]
    now = datetime.datetime.utcnow()
    LOG.info("[%s] fault of %s: %s", time.strftime("%m/%d/%Y %X"), identity, reason)
    digest = hashlib.sha256(reason.encode("utf-8")).hexdigest()
    for _ in range(2):  # a second try when another request made the row first
        try:
            db.session.rollback()
            seen = UnwoundVerdictFault.query.filter_by(digest=digest).update(
                {"count": UnwoundVerdictFault.count + 1, "last_date": now, "identity": identity})
            if not seen:
                db.session.add(UnwoundVerdictFault(date=now, last_date=now, identity=identity, reason=reason,
                                                   digest=digest, count=1))
            db.session.commit()
            return
        except IntegrityError:
            db.session.rollback()
        except Exception:
            db.session.rollback()
            return


def team_file(challenge, identity, downloader=None):
    """The identity's checker.tar.gz as bytes, with its SHA-256: stamped and
    proven on first use, under the database claim and the data folder's
    lock; later the same bytes, checked against the recorded SHA-256.
    DOWNLOADER, (user id, IP), names a player's download, which is counted
    and recorded; an admin's preview passes None."""
    body, sha256, row, first = _team_file(challenge, identity, downloader is not None)
    if downloader is not None:
        record_download(row, downloader, first)
    return body, sha256


def record_download(row, downloader, first):
    user_id, ip = downloader
    db.session.add(UnwoundVerdictDownload(file_id=row.id, identity=row.identity, challenge_id=row.challenge_id,
                                          user_id=user_id, date=datetime.datetime.utcnow(), ip=ip, first=first))
    db.session.commit()


def _team_file(challenge, identity, count_download):
    """team_file's bytes and SHA-256, with the file's record and whether
    this download was its first.  A record is served only while it was
    made under the challenge's pattern and the event's key, and a folder on
    disk only when its bytes are the record's: anything else there is
    removed and the file made again."""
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
            first = False
            if count_download and row.first_download is None:
                # Committed with the download's record.
                first = UnwoundVerdictFile.query.filter_by(identity=identity, first_download=None).update(
                    {"first_download": datetime.datetime.utcnow()}) == 1
            return body, row.archive_sha256, row, first
    if row is None:
        team_id, user_id = identity_owner(identity)
        try:
            db.session.add(UnwoundVerdictFile(identity=identity, challenge_id=challenge.id, team_id=team_id, user_id=user_id))
            db.session.commit()
        except IntegrityError:
            db.session.rollback()  # another worker or server claimed it first
    first = False
    engine.prepare_data(s)  # a file is made: the data folder must be whole, and writable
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
                first = count_download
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
            first = True
        return body, row.archive_sha256, row, first


def is_move(owner, submitter, user_id):
    """Whether USER_ID, now SUBMITTER, sending what OWNER's file explains is
    a member who moved: OWNER is another team's (or user's) than the
    submitter's, and USER_ID downloaded OWNER's current file themselves."""
    return identity_owner(owner) != identity_owner(submitter) and downloaded_by(owner, user_id)


def downloaded_by(identity, user_id):
    """Whether USER_ID downloaded IDENTITY's current file themselves."""
    return db.session.query(UnwoundVerdictDownload.id).join(
        UnwoundVerdictFile, UnwoundVerdictFile.id == UnwoundVerdictDownload.file_id
    ).filter(UnwoundVerdictFile.identity == identity, UnwoundVerdictDownload.user_id == user_id).first() is not None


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


def files_out(challenge_id=None):
    """How many files players have downloaded, of one challenge or of all:
    an admin's preview is no file handed out."""
    query = UnwoundVerdictFile.query.filter(UnwoundVerdictFile.first_download.isnot(None))
    if challenge_id is not None:
        query = query.filter_by(challenge_id=challenge_id)
    return query.count()


def files_out_by_challenge():
    """files_out() of every challenge at once: {challenge id: count}."""
    return dict(db.session.query(UnwoundVerdictFile.challenge_id, sa.func.count(UnwoundVerdictFile.id))
                .filter(UnwoundVerdictFile.first_download.isnot(None)).group_by(UnwoundVerdictFile.challenge_id))


def start_over(challenge_id, user_id):
    """Forgets every file of a challenge, as its admin asked, and records
    who did it and when; returns how many files players had."""
    out = files_out(challenge_id)
    forget_files(challenge_id)
    db.session.add(UnwoundVerdictStartOver(challenge_id=challenge_id, user_id=user_id,
                                           date=datetime.datetime.utcnow(), files=out))
    db.session.commit()
    return out


def forget_files(challenge_id):
    """Drops a challenge's file records and files: made for another pattern."""
    _forget(UnwoundVerdictFile.query.filter_by(challenge_id=challenge_id))


def forget_every_file():
    """Drops every file record and file: made with another key."""
    _forget(UnwoundVerdictFile.query)


def _forget(records):
    s = settings()
    for row in records.all():
        shutil.rmtree(engine.file_folder(s, row.identity), ignore_errors=True)
    records.delete()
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
