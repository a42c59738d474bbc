"""The tables and columns added since 4e1c0d7a9b21, where they are missing:
on a new database 4e1c0d7a9b21 has made every table whole already.

Revision ID: b7d3a1c2e9f4
Revises: 4e1c0d7a9b21
Create Date: 2026-01-15 00:00:00
"""

revision = "b7d3a1c2e9f4"
down_revision = "4e1c0d7a9b21"
branch_labels = None
depends_on = None


def upgrade(op=None):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictDownload, UnwoundVerdictStartOver

    bind = op.get_bind()
    for model in (UnwoundVerdictDownload, UnwoundVerdictStartOver):
        model.__table__.create(bind, checkfirst=True)


def downgrade(op=None):
    pass
