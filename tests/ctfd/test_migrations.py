"""The plugin's migrations, as CTFd runs them on a database other than
SQLite (CTFd/plugins/migrations.py: each revision's upgrade(op) with
Alembic's operations): from the first revision's tables, and again on a
database that already has the newest."""
import importlib.util
import os

import sqlalchemy as sa
from alembic.migration import MigrationContext
from alembic.operations import Operations

from conftest import PATTERN

HERE = os.path.dirname(os.path.abspath(__file__))
MIGRATIONS = os.path.join(HERE, "..", "..", "tools", "ctfd", "unwound_verdict", "migrations")

# The tables as the first revision made them, and CTFd's config.
FIRST_TABLES = """
CREATE TABLE config (id INTEGER PRIMARY KEY, "key" TEXT, value TEXT);
CREATE TABLE unwound_verdict_challenge (id INTEGER PRIMARY KEY, pattern VARCHAR(64) NOT NULL);
CREATE TABLE unwound_verdict_files (id INTEGER PRIMARY KEY, identity VARCHAR(80) NOT NULL UNIQUE,
  challenge_id INTEGER, team_id INTEGER, user_id INTEGER, checker_sha256 VARCHAR(64),
  archive_sha256 VARCHAR(64), first_download DATETIME);
CREATE TABLE unwound_verdict_leaks (id INTEGER PRIMARY KEY, kind VARCHAR(16) NOT NULL, challenge_id INTEGER,
  owner_identity VARCHAR(80), owner_team_id INTEGER, owner_user_id INTEGER, submitter_identity VARCHAR(80),
  submitter_team_id INTEGER, user_id INTEGER, ip VARCHAR(46), date DATETIME, submission_id INTEGER);
CREATE TABLE unwound_verdict_faults (id INTEGER PRIMARY KEY, date DATETIME, identity VARCHAR(80), reason VARCHAR(512));
INSERT INTO config ("key", value) VALUES ('unwound_verdict_key_fingerprint', '0123456789abcdef');
INSERT INTO unwound_verdict_challenge (id, pattern) VALUES (1, '%s');
INSERT INTO unwound_verdict_files (identity, challenge_id, team_id, archive_sha256, checker_sha256)
  VALUES ('ctfd:c1:t1', 1, 1, '%s', '%s');
INSERT INTO unwound_verdict_files (identity, challenge_id, team_id) VALUES ('ctfd:c1:t2', 1, 2);
""" % (PATTERN, "a" * 64, "b" * 64)


def records_revision():
    spec = importlib.util.spec_from_file_location("records", os.path.join(MIGRATIONS, "b7d3a1c2e9f4_records.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def upgrade(engine):
    revision = records_revision()
    assert revision.down_revision == "4e1c0d7a9b21"
    with engine.begin() as conn:
        revision.upgrade(op=Operations(MigrationContext.configure(conn)))


def test_the_records_revision_adds_the_new_fields_and_fills_the_files_recorded_before(tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path}/ctfd.db")
    with engine.begin() as conn:
        for statement in FIRST_TABLES.split(";"):
            if statement.strip():
                conn.exec_driver_sql(statement)
    upgrade(engine)
    upgrade(engine)  # a second run changes nothing
    inspector = sa.inspect(engine)
    columns = {t: {c["name"] for c in inspector.get_columns(t)} for t in inspector.get_table_names()}
    assert {"pattern", "key_fingerprint"} <= columns["unwound_verdict_files"]
    assert {"what", "owner_challenge_id"} <= columns["unwound_verdict_leaks"]
    assert {"user_id", "identity", "date", "ip", "first"} <= columns["unwound_verdict_downloads"]
    with engine.connect() as conn:
        rows = conn.exec_driver_sql(
            "SELECT identity, pattern, key_fingerprint FROM unwound_verdict_files ORDER BY identity").fetchall()
    # The recorded file was made under its challenge's pattern and the event's
    # key; a claim with no file yet is recorded when its file is made.
    assert [tuple(r) for r in rows] == [("ctfd:c1:t1", PATTERN, "0123456789abcdef"), ("ctfd:c1:t2", None, None)]


def test_the_records_revision_on_tables_made_from_the_models_adds_nothing(tmp_path):
    from CTFd.plugins.unwound_verdict.models import TABLES

    engine = sa.create_engine(f"sqlite:///{tmp_path}/ctfd.db")
    with engine.begin() as conn:
        conn.exec_driver_sql('CREATE TABLE config (id INTEGER PRIMARY KEY, "key" TEXT, value TEXT)')
        conn.exec_driver_sql("CREATE TABLE challenges (id INTEGER PRIMARY KEY)")
        for model in TABLES:
            model.__table__.create(conn)
    before = {t: [c["name"] for c in sa.inspect(engine).get_columns(t)] for t in sa.inspect(engine).get_table_names()}
    upgrade(engine)
    after = {t: [c["name"] for c in sa.inspect(engine).get_columns(t)] for t in sa.inspect(engine).get_table_names()}
    assert after == before
