"""The plugin's migrations as CTFd runs them on a database other than
SQLite (CTFd/plugins/migrations.py: each revision's upgrade(op) in order):
on a new database, and on one whose tables the first revision made before
the later columns and tables existed."""
import importlib
import os

import pytest
import sqlalchemy
from alembic.migration import MigrationContext
from alembic.operations import Operations

from conftest import T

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
    from CTFd.plugins.unwound_verdict import models

    first, *later = revisions()
    wanted = {m.__tablename__: {c.name for c in m.__table__.columns} for m in models.TABLES}
    engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path}/plugin.db")
    with event.app.app_context():
        # The challenge table's parent is CTFd's.
        models.Challenges.__table__.create(engine)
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
            assert columns(engine) == dict(FIRST, challenges=columns(engine)["challenges"])
            upgrade(engine, later)
    have = columns(engine)
    for table, names in wanted.items():
        assert have.get(table) == names, table
    inspector = sqlalchemy.inspect(engine)
    for model in models.TABLES:
        indexes = {(i["name"], bool(i["unique"])) for i in inspector.get_indexes(model.__tablename__)}
        assert indexes == {(i.name, bool(i.unique)) for i in model.__table__.indexes}, model.__tablename__
