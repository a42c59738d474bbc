"""What a file record proves and who downloaded what: on the file record
the pattern and key fingerprint it was made under, on a leak what was
submitted and the owner's challenge, and the table of downloads by user.
Each is added only where it is missing: on a new database the first
revision has made every table from the models already.

Revision ID: b7d3a1c2e9f4
Revises: 4e1c0d7a9b21
Create Date: 2026-01-02 00:00:00
"""

revision = "b7d3a1c2e9f4"
down_revision = "4e1c0d7a9b21"
branch_labels = None
depends_on = None


def upgrade(op=None):
    import sqlalchemy as sa

    from CTFd.plugins.migrations import get_columns_for_table
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictDownload

    new_columns = {
        "unwound_verdict_files": [sa.Column("pattern", sa.String(64), nullable=True),
                                  sa.Column("key_fingerprint", sa.String(16), nullable=True)],
        "unwound_verdict_leaks": [sa.Column("what", sa.String(16), nullable=True),
                                  sa.Column("owner_challenge_id", sa.Integer, nullable=True)],
    }
    for table, columns in new_columns.items():
        have = set(get_columns_for_table(op, table, names_only=True))
        for column in columns:
            if column.name not in have:
                op.add_column(table, column)
    UnwoundVerdictDownload.__table__.create(op.get_bind(), checkfirst=True)

    # A file recorded before: made under its challenge's pattern (a pattern
    # change drops a challenge's records) and the one key the event records.
    files = sa.table("unwound_verdict_files", sa.column("challenge_id"), sa.column("archive_sha256"),
                     sa.column("pattern"), sa.column("key_fingerprint"))
    challenges = sa.table("unwound_verdict_challenge", sa.column("id"), sa.column("pattern"))
    config = sa.table("config", sa.column("key"), sa.column("value"))
    recorded = sa.and_(files.c.archive_sha256.isnot(None), files.c.pattern.is_(None))
    op.execute(files.update().where(recorded).values(
        pattern=sa.select(challenges.c.pattern).where(challenges.c.id == files.c.challenge_id).scalar_subquery(),
        key_fingerprint=sa.select(config.c.value).where(config.c.key == "unwound_verdict_key_fingerprint")
        .scalar_subquery()))


def downgrade(op=None):
    pass
