"""The challenge folder's health check of a running event, against a CTFd
test app: the admin's file downloaded from the view's link, solved, and the
answer accepted by CTFd's preview attempt, with nothing recorded; each way
it is refused; and the command itself over HTTP."""
import importlib.util
import json
import os
import subprocess
import threading

import pytest
from werkzeug.serving import make_server

from conftest import SOLVE, T, VARIANTS
from CTFd.models import Submissions, Users, db
from CTFd.utils.security.auth import generate_user_token

HEALTHCHECK = os.path.join(T, "b", "ctfd", "challenge", "healthcheck.py")


def load_healthcheck():
    spec = importlib.util.spec_from_file_location("healthcheck", HEALTHCHECK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


healthcheck = load_healthcheck()


def token_of(event, name):
    with event.app.app_context():
        return generate_user_token(Users.query.filter_by(name=name).one()).value


def through_test_client(app, token):
    """healthcheck's send() over the app's test client, with no cookies kept,
    so that each request is let in by its token alone, as over HTTP.  The
    body goes as bytes: CTFd's test client adds a session's nonce to json=."""
    client = app.test_client(use_cookies=False)

    def send(method, where, body=None):
        r = client.open("/" + where.lstrip("/"), method=method, data=json.dumps(body) if body is not None else None,
                        headers={"Authorization": f"Token {token}", "Content-Type": "application/json"})
        return r.status_code, r.data

    return send


def write_program(path, text):
    path.write_text(text)
    os.chmod(path, 0o755)
    return str(path)


def admin_file_rows(event):
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictFile
    with event.app.app_context():
        return [(r.identity, r.first_download) for r in UnwoundVerdictFile.query]


def test_the_admins_file_is_solved_and_accepted_and_nothing_is_recorded(event):
    cid = event.challenge(name="Unwound Verdict")
    send = through_test_client(event.app, token_of(event, "admin"))
    assert healthcheck.live_check(send, SOLVE, name="Unwound Verdict") == cid
    assert healthcheck.live_check(send, SOLVE, challenge_id=cid) == cid
    with event.app.app_context():
        assert Submissions.query.count() == 0
    assert admin_file_rows(event) == [(f"ctfd:c{cid}:admin", None)]


def test_each_refusal_is_one_line(make_event, tmp_path):
    # A variants that refuses the admin's identity alone: the challenge is
    # saved, and then the admin's download fails.
    no_admin = write_program(tmp_path / "variants", '#!/bin/sh\ncase "$*" in *:admin*) echo "variants: refused" >&2; exit 1 ;; esac\n'
                             f'exec {VARIANTS} "$@"\n')
    other_solve = write_program(tmp_path / "other-solve", f'#!/bin/sh\nexec {SOLVE} --other "$@"\n')
    # name | the event's settings | whose token | the solver | what the line says
    cases = [
        ("a player's token", {}, "player", SOLVE, "GET api/v1/challenges/types: HTTP 403: the token is not an admin's"),
        ("a token CTFd never made", {}, None, SOLVE, "HTTP 401: Your access token is invalid"),
        ("an input the file accepts that is not the flag", {}, "admin", other_solve,
         "CTFd's preview attempt answers the solved answer 'incorrect'"),
        ("a download that fails", {"UNWOUND_VERDICT_VARIANTS": no_admin}, "admin", SOLVE,
         "the download of the admin's file answered HTTP 503: this file could not be made"),
    ]
    for n, (name, config, who, solver, expected) in enumerate(cases):
        event = make_event(UNWOUND_VERDICT_DATA=str(tmp_path / f"data-{n}"), **config)
        cid = event.challenge(name="Unwound Verdict")
        assert cid == 1
        event.user("player")
        token = token_of(event, who) if who else "ctfd_" + "0" * 64
        with pytest.raises(healthcheck.Broken) as refused:
            healthcheck.live_check(through_test_client(event.app, token), solver, name="Unwound Verdict")
        line = str(refused.value)
        assert expected in line and "\n" not in line, f"{name}: {line}"
        with event.app.app_context():
            assert Submissions.query.count() == 0, name


def test_what_ctfd_answers_is_checked(event):
    """CTFd's answers, each changed on the way as a proxy or another plugin
    version could: each change is one line."""
    event.challenge(name="Unwound Verdict")
    send = through_test_client(event.app, token_of(event, "admin"))

    def changed(where_part, change):
        def wrapped(method, where, body=None):
            status, answer = send(method, where, body)
            return (status, change(answer)) if where_part in where else (status, answer)
        return wrapped

    def without_type(answer):
        data = json.loads(answer)
        data["data"].pop("unwound_verdict")
        return json.dumps(data).encode()

    cases = [
        ("no such type", changed("challenges/types", without_type), "CTFd has no challenge type unwound_verdict"),
        ("no link in the view", changed("challenges/1", lambda a: a.replace(b"unwound-verdict-link", b"x")),
         "the challenge's view shows no download link"),
        ("a changed file", changed("download/1", lambda a: a[:-1] + bytes([a[-1] ^ 1])),
         "the SHA-256 the challenge's view shows is not the downloaded file's"),
    ]
    for name, wrapped, expected in cases:
        with pytest.raises(healthcheck.Broken, match=expected):
            healthcheck.live_check(wrapped, SOLVE, name="Unwound Verdict")


def test_the_challenge_is_the_one_named(event):
    event.challenge(name="Another")
    send = through_test_client(event.app, token_of(event, "admin"))
    for chosen, expected in (({"name": "Unwound Verdict"}, "0 unwound_verdict challenges named 'Unwound Verdict'"),
                             ({"challenge_id": 7}, "0 unwound_verdict challenges of id 7")):
        with pytest.raises(healthcheck.Broken, match=expected):
            healthcheck.live_check(send, SOLVE, **chosen)


def test_the_command_checks_the_event_over_http_with_the_token_from_the_environment(make_event, tmp_path):
    # The server exists before the app, whose SERVER_NAME must carry its port.
    served = {}
    server = make_server("127.0.0.1", 0, lambda environ, start: served["app"](environ, start))
    url = f"http://127.0.0.1:{server.server_port}"
    event = make_event(SERVER_NAME=url.split("//")[1])
    served["app"] = event.app
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        cid = event.challenge(name="Unwound Verdict")
        token = token_of(event, "admin")
        (tmp_path / "token").write_text(token + "\n")

        def run(*arguments, at=url, **environment):
            env = {k: v for k, v in os.environ.items() if k != "CTFD_TOKEN"}
            return subprocess.run(["/usr/bin/python3", HEALTHCHECK, "--url", at, "--solve", SOLVE, *arguments],
                                  env=dict(env, **environment), capture_output=True, text=True, timeout=300)

        done = f"healthcheck: the admin's file of challenge {cid} on {url} is downloaded, unpacked and solved, " \
               "and the plugin accepts its answer\n"
        for said in (run(CTFD_TOKEN=token), run("--token-file", str(tmp_path / "token"))):
            assert (said.returncode, said.stdout, said.stderr) == (0, done, "")
        for refused, reason in ((run(CTFD_TOKEN="ctfd_" + "0" * 64), "HTTP 401: Your access token is invalid"),
                                (run(CTFD_TOKEN=token, at=url + "/elsewhere"),
                                 "HTTP 404: no such page: is the URL CTFd's address?")):
            assert (refused.returncode, refused.stdout) == (1, "")
            assert refused.stderr == f"healthcheck: GET api/v1/challenges/types: {reason}\n"
            assert token not in refused.stderr
        # A link to another host is not followed with the token.
        with pytest.raises(healthcheck.Broken, match="is not on"):
            healthcheck.over_http(url, token)("GET", "http://elsewhere.example/plugins/unwound_verdict/download/1")
        with event.app.app_context():
            assert Submissions.query.count() == 0
    finally:
        server.shutdown()
