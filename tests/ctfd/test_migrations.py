"""The plugin's migrations as CTFd runs them on a database other than
SQLite (CTFd/plugins/migrations.py: each revision's upgrade(op) with
Alembic's operations, in order): on a new database, on one whose tables
the first revision made before the later columns and tables existed, and
again on a database that already has the newest."""
import importlib
import os

import pytest
import sqlalchemy
from alembic.migration import MigrationContext
from alembic.operations import Operations

from conftest import PATTERN, T

MIGRATIONS = os.path.join(T, "ctfd", "CTFd", "plugins", "unwound_verdict", "migrations")


def revisions():
    """The revision modules, oldest first."""
    modules = {}
    for name in os.listdir(MIGRATIONS):
        if name.endswith(".py"):
            spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(MIGRATIONS, name))
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            modules[module.revision] = module
    order, down = [], None
    while len(order) < len(modules):
        [module] = [m for m in modules.values() if m.down_revision == down]
        order.append(module)
        down = module.revision
    return order


# The tables of the first revision, 4e1c0d7a9b21, as its models made them.
FIRST = {
    "unwound_verdict_challenge": {"id", "pattern"},
    "unwound_verdict_files": {"id", "identity", "challenge_id", "team_id", "user_id", "checker_sha256",
                              "archive_sha256", "first_download"},
    "unwound_verdict_leaks": {"id", "kind", "challenge_id", "owner_identity", "owner_team_id", "owner_user_id",
                              "submitter_identity", "submitter_team_id", "user_id", "ip", "date", "submission_id"},
    "unwound_verdict_faults": {"id", "date", "identity", "reason"},
}


def upgrade(engine, modules):
    with engine.connect() as conn:
        op = Operations(MigrationContext.configure(conn))
        for module in modules:
            with conn.begin():
                module.upgrade(op=op)


def columns(engine):
    inspector = sqlalchemy.inspect(engine)
    return {t: {c["name"] for c in inspector.get_columns(t)} for t in inspector.get_table_names()}


@pytest.mark.parametrize("start", ["a new database", "tables of the first revision"])
def test_every_revision_leaves_the_tables_the_models_describe(event, tmp_path, start):
    from CTFd.models import Configs
    from CTFd.plugins.unwound_verdict import models

    first, *later = revisions()
    wanted = {m.__tablename__: {c.name for c in m.__table__.columns} for m in models.TABLES}
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path}/plugin.db")
    with event.app.app_context():
        # The challenge table's parent, and the config a revision reads the
        # event's key fingerprint from, are CTFd's.
        for ctfd_model in (models.Challenges, Configs):
            ctfd_model.__table__.create(engine)
        if start == "a new database":
            upgrade(engine, [first, *later])
        else:
            # The tables as the first revision made them, before any later
            # column or table.
            meta = sqlalchemy.MetaData()
            for model in models.TABLES:
                table = model.__table__
                if table.name in FIRST:
                    old = sqlalchemy.Table(table.name, meta, *[
                        sqlalchemy.Column(c.name, c.type, primary_key=c.primary_key, nullable=c.nullable)
                        for c in table.columns if c.name in FIRST[table.name]])
                    for index in table.indexes:
                        if {c.name for c in index.columns} <= FIRST[table.name]:
                            sqlalchemy.Index(index.name, *[old.c[c.name] for c in index.columns], unique=index.unique)
            meta.create_all(engine)
            ctfd = {t: columns(engine)[t] for t in ("challenges", "config")}
            assert columns(engine) == dict(FIRST, **ctfd)
            upgrade(engine, later)
    have = columns(engine)
    for table, names in wanted.items():
        assert have.get(table) == names, table
    inspector = sqlalchemy.inspect(engine)
    for model in models.TABLES:
        indexes = {(i["name"], bool(i["unique"])) for i in inspector.get_indexes(model.__tablename__)}
        assert indexes == {(i.name, bool(i.unique)) for i in model.__table__.indexes}, model.__tablename__


# The tables as the first revision made them, CTFd's config, and a file
# recorded then beside a claim with no file yet.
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


def test_the_records_revision_adds_the_new_fields_and_fills_the_files_recorded_before(tmp_path):
    first, records = revisions()
    assert records.down_revision == first.revision == "4e1c0d7a9b21"
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path}/ctfd.db")
    with engine.begin() as conn:
        for statement in FIRST_TABLES.split(";"):
            if statement.strip():
                conn.exec_driver_sql(statement)
    upgrade(engine, [records])
    upgrade(engine, [records])  # a second run changes nothing
    have = columns(engine)
    assert {"pattern", "key_fingerprint"} <= have["unwound_verdict_files"]
    assert {"what", "owner_challenge_id"} <= have["unwound_verdict_leaks"]
    assert {"digest", "count", "last_date"} <= have["unwound_verdict_faults"]
    assert {"user_id", "identity", "date", "ip", "first"} <= have["unwound_verdict_downloads"]
    assert "unwound_verdict_start_overs" in have
    with engine.connect() as conn:
        rows = conn.exec_driver_sql(
            "SELECT identity, pattern, key_fingerprint FROM unwound_verdict_files ORDER BY identity").fetchall()
    # The recorded file was made under its challenge's pattern and the event's
    # key; a claim with no file yet is recorded when its file is made.
    assert [tuple(r) for r in rows] == [("ctfd:c1:t1", PATTERN, "0123456789abcdef"), ("ctfd:c1:t2", None, None)]


def test_the_records_revision_on_tables_made_from_the_models_adds_nothing(tmp_path):
    from CTFd.plugins.unwound_verdict.models import TABLES

    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path}/ctfd.db")
    with engine.begin() as conn:
        conn.exec_driver_sql('CREATE TABLE config (id INTEGER PRIMARY KEY, "key" TEXT, value TEXT)')
        conn.exec_driver_sql("CREATE TABLE challenges (id INTEGER PRIMARY KEY)")
        for model in TABLES:
            model.__table__.create(conn)
    before = columns(engine)
    upgrade(engine, revisions()[1:])
    assert columns(engine) == before
