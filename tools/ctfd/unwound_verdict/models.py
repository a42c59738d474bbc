"""The plugin's name and its tables.  The tables hold ids, SHA-256 sums of
files, times and one-line reasons: never a key, never an answer, so CTFd's
export of them gives nothing away."""

from CTFd.models import Challenges, db

# The challenge type's name: its polymorphic identity, its blueprint and its
# folder under CTFd/plugins/.
PLUGIN = "unwound_verdict"


class UnwoundVerdictChallenge(Challenges):
    __tablename__ = "unwound_verdict_challenge"
    __mapper_args__ = {"polymorphic_identity": PLUGIN}
    id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"), primary_key=True)
    # The answers' pattern, as `variants build --pattern` takes it.
    pattern = db.Column(db.String(64), nullable=False, default="")


class UnwoundVerdictFile(db.Model):
    """One identity's file.  The row is the claim: its unique identity makes
    a second server's insert fail, so there is one record a team."""

    __tablename__ = "unwound_verdict_files"
    id = db.Column(db.Integer, primary_key=True)
    identity = db.Column(db.String(80), nullable=False, unique=True)
    challenge_id = db.Column(db.Integer, db.ForeignKey("challenges.id", ondelete="CASCADE"), index=True)
    team_id = db.Column(db.Integer, nullable=True)
    user_id = db.Column(db.Integer, nullable=True)
    checker_sha256 = db.Column(db.String(64), nullable=True)
    archive_sha256 = db.Column(db.String(64), nullable=True)
    first_download = db.Column(db.DateTime, nullable=True)
    # What the recorded file was made from: the challenge's pattern and the
    # key's fingerprint then.  It is served only while both are current.
    pattern = db.Column(db.String(64), nullable=True)
    key_fingerprint = db.Column(db.String(16), nullable=True)


class UnwoundVerdictLeak(db.Model):
    """A wrong submission that another identity's answer or file explains
    ("leak"), or that the submitter's own file accepts ("near-miss").  WHAT
    says which: the owner's flag ("flag") or another input the owner's file
    accepts ("accepted"); the owner's identity may be of another challenge."""

    __tablename__ = "unwound_verdict_leaks"
    id = db.Column(db.Integer, primary_key=True)
    kind = db.Column(db.String(16), nullable=False)
    challenge_id = db.Column(db.Integer, index=True)
    owner_identity = db.Column(db.String(80))
    owner_team_id = db.Column(db.Integer, nullable=True)
    owner_user_id = db.Column(db.Integer, nullable=True)
    submitter_identity = db.Column(db.String(80))
    submitter_team_id = db.Column(db.Integer, nullable=True)
    user_id = db.Column(db.Integer, nullable=True)
    ip = db.Column(db.String(46))
    date = db.Column(db.DateTime)
    submission_id = db.Column(db.Integer, nullable=True)
    what = db.Column(db.String(16), nullable=True)
    owner_challenge_id = db.Column(db.Integer, nullable=True)


class UnwoundVerdictDownload(db.Model):
    """One download of an identity's file, by the user who made it: kept
    apart from CTFd's submissions, which CTFd deletes with a user's team."""

    __tablename__ = "unwound_verdict_downloads"
    id = db.Column(db.Integer, primary_key=True)
    user_id = db.Column(db.Integer, index=True)
    identity = db.Column(db.String(80), index=True)
    date = db.Column(db.DateTime)
    ip = db.Column(db.String(46))
    first = db.Column(db.Boolean, default=False)


class UnwoundVerdictFault(db.Model):
    """A file or flag that could not be handled, with variants' own line."""

    __tablename__ = "unwound_verdict_faults"
    id = db.Column(db.Integer, primary_key=True)
    date = db.Column(db.DateTime)
    identity = db.Column(db.String(80))
    reason = db.Column(db.String(512))


TABLES = [UnwoundVerdictChallenge, UnwoundVerdictFile, UnwoundVerdictLeak, UnwoundVerdictFault, UnwoundVerdictDownload]
