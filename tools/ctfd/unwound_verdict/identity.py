"""Identities: the name a team (or, in user mode, a user) has on a
challenge, which its answer and file are made from."""

import re

from CTFd.utils.config import is_teams_mode

# The identity saving a challenge stamps to prove its pattern and variants.
TEST_IDENTITY = "ctfd:test"


def identity_for(challenge_id, user):
    """The identity of an account on a challenge, from ids alone (the
    user's team by its id, which needs no query); an admin previews as a
    test identity of their own."""
    if user is not None and user.type == "admin":
        return f"ctfd:c{challenge_id}:admin"
    if is_teams_mode():
        if user is None or user.team_id is None:
            return None
        return f"ctfd:c{challenge_id}:t{user.team_id}"
    if user is None:
        return None
    return f"ctfd:c{challenge_id}:u{user.id}"


IDENTITY = re.compile(r"^ctfd:c(\d+):(?:t(\d+)|u(\d+)|admin)$")


def identity_owner(identity):
    """(team id, user id) of an identity."""
    m = IDENTITY.match(identity or "")
    if not m:
        return None, None
    return (int(m.group(2)) if m.group(2) else None, int(m.group(3)) if m.group(3) else None)


def identity_challenge(identity):
    """The challenge id an identity names."""
    m = IDENTITY.match(identity or "")
    return int(m.group(1)) if m else None
