"""Team files and the plugin's records of them: one identity's file made,
proven and served, the identities a manifest holds, an uploaded file
traced, and the faults recorded for the admin page."""

import datetime
import hashlib
import hmac
import logging
import logging.handlers
import os
import shutil
import sys
import tempfile
import time
from contextlib import ExitStack

from sqlalchemy import func
from sqlalchemy.exc import IntegrityError

from CTFd.models import db

from . import engine
from .config import checked_settings, settings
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
    this download was its first."""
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
            first = False
            if count_download and row.first_download is None:
                # Committed with the download's record.
                first = UnwoundVerdictFile.query.filter_by(identity=identity, first_download=None).update(
                    {"first_download": datetime.datetime.utcnow()}) == 1
            return body, row.archive_sha256, row, first
    if row is None:
        try:
            db.session.add(UnwoundVerdictFile(identity=identity, challenge_id=challenge.id, team_id=team_id, user_id=user_id))
            db.session.commit()
        except IntegrityError:
            db.session.rollback()  # another worker or server claimed it first
        row = UnwoundVerdictFile.query.filter_by(identity=identity).first()
    first = False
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
                recorded = UnwoundVerdictFile.query.filter_by(identity=identity, archive_sha256=None).update(record)
                first = count_download and recorded == 1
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
        if hashlib.sha256(body).hexdigest() != row.archive_sha256:
            raise Fault(f"the file of {identity} changed on disk while it was read")
        if count_download and row.first_download is None:
            row.first_download = datetime.datetime.utcnow()
            db.session.commit()
            first = True
        return body, row.archive_sha256, row, first


def downloaded_by(identity, user_id):
    """Whether USER_ID downloaded IDENTITY's current file themselves: a
    member who has moved to another team since, not a leak."""
    return db.session.query(UnwoundVerdictDownload.id).join(
        UnwoundVerdictFile, UnwoundVerdictFile.id == UnwoundVerdictDownload.file_id
    ).filter(UnwoundVerdictFile.identity == identity, UnwoundVerdictDownload.user_id == user_id).first() is not None


def read_recorded(archive, sha256):
    """The archive's bytes when they are the recorded ones, else None."""
    try:
        with open(archive, "rb") as f:
            body = f.read()
    except OSError:
        return None
    return body if hmac.compare_digest(hashlib.sha256(body).hexdigest(), sha256) else None


def manifest_identities(challenge_id, extra=()):
    """The identities whose answers a manifest holds: those with a file (an
    answer is known only to someone who had its file) and EXTRA."""
    rows = UnwoundVerdictFile.query.filter_by(challenge_id=challenge_id).with_entities(UnwoundVerdictFile.identity).all()
    names = sorted({r[0] for r in rows} | {e for e in extra if e})
    return names


def files_out(challenge_id=None):
    """How many files players have downloaded, of one challenge or of all:
    an admin's preview is no file handed out."""
    query = UnwoundVerdictFile.query.filter(UnwoundVerdictFile.first_download.isnot(None))
    if challenge_id is not None:
        query = query.filter_by(challenge_id=challenge_id)
    return query.count()


def files_out_by_challenge():
    """files_out() of every challenge at once: {challenge id: count}."""
    return dict(db.session.query(UnwoundVerdictFile.challenge_id, func.count(UnwoundVerdictFile.id))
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
        path = os.path.join(scratch, engine.safe_name(base))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(body)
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
