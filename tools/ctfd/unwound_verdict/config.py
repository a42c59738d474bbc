"""The plugin's settings, each read from CTFd's configuration (config.ini's
[extra] section, or app.config) and then from the environment:
  UNWOUND_VERDICT_DATA      the plugin's own folder (team files, locks,
                            scratch folders, the base checker's prepared
                            state, the key by default); it must be one
                            filesystem, outside UPLOAD_FOLDER.  Default: a
                            folder unwound_verdict_data beside UPLOAD_FOLDER.
  UNWOUND_VERDICT_KEY       the event's key file (mode 0600).  Named: it must
                            exist, and every server names the same key.
                            Not named: DATA/key, made on first use.
  UNWOUND_VERDICT_VARIANTS  the variants program.  Default: the one in this
                            folder.
  UNWOUND_VERDICT_TIMEOUT   the seconds a run of variants may take before it
                            is stopped.  Default: 120.
  UNWOUND_VERDICT_UPLOAD_CAP  the largest file the admin may upload to trace,
                            in bytes.  Default: 64 MiB.  Flask's
                            MAX_CONTENT_LENGTH, where it is set, holds too.
"""

import dataclasses
import datetime
import hmac
import os
import socket

from CTFd.models import db
from CTFd.utils import get_config, set_config

from . import engine
from .engine import Fault

# The plugin's folder: its own variants and its templates.
HERE = os.path.dirname(os.path.abspath(__file__))
FINGERPRINT_CONFIG = "unwound_verdict_key_fingerprint"
# Where and when the plugin made the key, when it did.
KEY_MADE_CONFIG = "unwound_verdict_key_made"
UPLOAD_CAP = 64 << 20


def _setting(app, name):
    value = app.config.get(name) or os.environ.get(name)
    return str(value) if value else None


def release_connection():
    """Ends the request's transaction, so that its database connection goes
    back to the pool while a child runs (CTFd's pool is small and shared by
    every request of a worker).  What the request read stays as it was
    read: nothing is expired, so nothing is read again afterwards."""
    session = db.session()
    expire, session.expire_on_commit = session.expire_on_commit, False
    try:
        session.commit()
    finally:
        session.expire_on_commit = expire


def settings(app=None):
    from flask import current_app

    app = app or current_app
    upload = app.config.get("UPLOAD_FOLDER") or ""
    data = _setting(app, "UNWOUND_VERDICT_DATA") or os.path.join(
        os.path.dirname(os.path.abspath(upload).rstrip(os.sep)), "unwound_verdict_data"
    )
    key = _setting(app, "UNWOUND_VERDICT_KEY")
    return engine.Settings(
        variants=_setting(app, "UNWOUND_VERDICT_VARIANTS") or os.path.join(HERE, "variants"),
        data=os.path.abspath(data),
        key=os.path.abspath(key) if key else os.path.join(os.path.abspath(data), "key"),
        key_named=bool(key),
        upload_folder=os.path.abspath(upload) if upload else "",
        data_named=bool(_setting(app, "UNWOUND_VERDICT_DATA")),
        timeout=_seconds(_setting(app, "UNWOUND_VERDICT_TIMEOUT") or engine.CHILD_TIMEOUT),
        before_child=release_connection,
    )


def _seconds(value):
    try:
        seconds = float(value)
    except ValueError:
        seconds = 0
    if not seconds > 0:
        raise Fault(f"UNWOUND_VERDICT_TIMEOUT is not a number of seconds: {value}")
    return seconds


def upload_cap(app=None):
    """The largest upload the admin may trace, and what sets it."""
    from flask import current_app

    app = app or current_app
    value = _setting(app, "UNWOUND_VERDICT_UPLOAD_CAP")
    try:
        cap, name = (int(value), "UNWOUND_VERDICT_UPLOAD_CAP") if value else (UPLOAD_CAP, "the upload cap")
    except ValueError:
        cap, name = UPLOAD_CAP, "the upload cap"  # a cap that is not a number is the default one
    flask_cap = app.config.get("MAX_CONTENT_LENGTH")
    if flask_cap and int(flask_cap) < cap:
        return int(flask_cap), "MAX_CONTENT_LENGTH"
    return cap, name


def key_fingerprint(s):
    """The key's fingerprint, once the key is made where it is not named
    and absent, recording where and when."""
    if engine.make_key(s):
        made = datetime.datetime.utcnow().isoformat(timespec="seconds")
        set_config(KEY_MADE_CONFIG, f"{socket.gethostname()} at {made} UTC")
    return engine.key_fingerprint(s)


def checked_settings():
    """The settings, once the key is checked against the fingerprint the
    database records.  The first server to check records it; a new key is
    taken only while no player has a file (made with the one recorded),
    and the files made with that one so far (previews) are forgotten."""
    s = settings()
    fingerprint = key_fingerprint(s)
    recorded = get_config(FINGERPRINT_CONFIG)
    if recorded and not hmac.compare_digest(str(recorded), fingerprint):
        from .files import files_out, forget_every_file  # files.py reads these settings

        out = files_out()
        if out:
            files = "1 file is out" if out == 1 else f"{out} files are out"
            raise Fault(
                f"this server's key {s.key} (fingerprint {fingerprint}) is not the key the event recorded "
                f"(fingerprint {recorded}), and {files} made with that one: name that key on every server, or, "
                f"to take this key, start over each challenge on /admin/unwound_verdict first"
            )
        forget_every_file()
    if recorded != fingerprint:
        set_config(FINGERPRINT_CONFIG, fingerprint)
    return dataclasses.replace(s, fingerprint=fingerprint)
