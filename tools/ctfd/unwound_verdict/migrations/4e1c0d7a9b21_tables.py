"""The plugin's tables, made where they are missing (CTFd runs this on
databases other than SQLite, where it calls create_all itself).

Revision ID: 4e1c0d7a9b21
Revises:
Create Date: 2025-12-31 00:00:00
"""

revision = "4e1c0d7a9b21"
down_revision = None
branch_labels = None
depends_on = None


def upgrade(op=None):
    from CTFd.plugins.unwound_verdict.models import TABLES

    bind = op.get_bind()
    for model in TABLES:
        model.__table__.create(bind, checkfirst=True)


def downgrade(op=None):
    pass
