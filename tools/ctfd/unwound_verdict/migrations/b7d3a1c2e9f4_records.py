"""The tables and columns added since 4e1c0d7a9b21, where they are missing:
on the file record the pattern and key fingerprint it was made under, on a
leak what was submitted and the owner's challenge, on a fault its count
and last time, and the tables of downloads by user and of start overs.  On
a new database 4e1c0d7a9b21 has made every table whole already.

Revision ID: b7d3a1c2e9f4
Revises: 4e1c0d7a9b21
Create Date: 2026-01-02 00:00:00
"""

revision = "b7d3a1c2e9f4"
down_revision = "4e1c0d7a9b21"
branch_labels = None
depends_on = None


# New tables, and new columns of existing tables, by table.
NEW_TABLES = ("unwound_verdict_downloads", "unwound_verdict_start_overs")
COLUMNS = {
    "unwound_verdict_files": ["pattern", "key_fingerprint"],
    "unwound_verdict_leaks": ["what", "owner_challenge_id"],
    "unwound_verdict_faults": ["digest", "count", "last_date"],
}


def upgrade(op=None):
    import sqlalchemy as sa
    from sqlalchemy import inspect as SQLAInspect

    from CTFd.plugins.migrations import get_columns_for_table
    from CTFd.plugins.unwound_verdict.models import TABLES

    bind = op.get_bind()
    tables = {model.__tablename__: model.__table__ for model in TABLES}
    for name in NEW_TABLES:
        tables[name].create(bind, checkfirst=True)
    for table, columns in COLUMNS.items():
        have = get_columns_for_table(op, table, names_only=True)
        for name in columns:
            if name not in have:
                column = tables[table].columns[name].copy()
                column.index = column.unique = None  # made below, as the model names it
                op.add_column(table, column)
        indexes = {i["name"] for i in SQLAInspect(bind).get_indexes(table)}
        for index in tables[table].indexes:
            if index.name not in indexes:
                op.create_index(index.name, table, [c.name for c in index.columns], unique=index.unique)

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
