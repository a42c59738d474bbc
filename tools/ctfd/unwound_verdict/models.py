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
    ("leak"; "move" when the submitter downloaded that file themselves, as a
    member of its team), or that the submitter's own file accepts
    ("near-miss").  WHAT says which was sent: the owner's flag ("flag") or
    another input the owner's file accepts ("accepted"); the owner's
    identity may be of another challenge (OWNER_CHALLENGE_ID)."""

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


class UnwoundVerdictFault(db.Model):
    """A file or flag that could not be handled, with variants' own line:
    one row a reason, however often it comes, so that no player can push
    another fault off the page."""

    __tablename__ = "unwound_verdict_faults"
    id = db.Column(db.Integer, primary_key=True)
    date = db.Column(db.DateTime)  # the first time
    identity = db.Column(db.String(80))  # the last time's
    reason = db.Column(db.String(512))
    digest = db.Column(db.String(64), unique=True, index=True)  # SHA-256 of the reason: the row's key
    count = db.Column(db.Integer, default=1)
    last_date = db.Column(db.DateTime)


class UnwoundVerdictDownload(db.Model):
    """One player's download of an identity's file: who, when, from where,
    and whether it was the file's first.  No key to CTFd's users or
    submissions, so it outlives a member's removal from a team (CTFd then
    deletes their submissions) and a user's deletion."""

    __tablename__ = "unwound_verdict_downloads"
    id = db.Column(db.Integer, primary_key=True)
    file_id = db.Column(db.Integer, index=True)  # the file record's id: a start over's new file has another
    identity = db.Column(db.String(80), index=True)
    challenge_id = db.Column(db.Integer, index=True)
    user_id = db.Column(db.Integer, index=True)
    date = db.Column(db.DateTime)
    ip = db.Column(db.String(46))
    first = db.Column(db.Boolean, default=False)


class UnwoundVerdictStartOver(db.Model):
    """An admin's "start over" of a challenge: every file of it forgotten,
    so that its pattern may change."""

    __tablename__ = "unwound_verdict_start_overs"
    id = db.Column(db.Integer, primary_key=True)
    challenge_id = db.Column(db.Integer, index=True)
    user_id = db.Column(db.Integer)
    date = db.Column(db.DateTime)
    files = db.Column(db.Integer)  # how many files players had then


TABLES = [UnwoundVerdictChallenge, UnwoundVerdictFile, UnwoundVerdictLeak, UnwoundVerdictFault, UnwoundVerdictDownload,
          UnwoundVerdictStartOver]
