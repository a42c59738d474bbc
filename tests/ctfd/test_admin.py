"""The admin's views: leaks and each identity's progress, with the names of
teams, users and challenges beside their ids and links to CTFd's own admin
pages, paginated as CTFd's lists are, at a cost that does not grow with
the rows of a page."""
import datetime
import time

import pytest
from sqlalchemy import event as sql_event

from conftest import solve
from CTFd.models import Solves, Teams, Users, db


def user_id(event, name):
    with event.app.app_context():
        return Users.query.filter_by(name=name).first().id


def named(kind, id, name):
    return {"id": id, "name": name, "url": f"/admin/{kind}/{id}"}


def test_leaks_name_every_account_and_say_what_was_submitted(event, two_teams):
    cid, teams = two_teams
    red, blue = teams["red"], teams["blue"]
    with event.login(red["member"]) as c:
        event.submit(c, cid, blue["answer"])
        event.submit(c, cid, solve(blue["checker"], "--other"))
    with event.admin() as admin:
        leaks = admin.get("/api/v1/unwound_verdict/leaks", json={}).get_json()
        page = admin.get("/admin/unwound_verdict").data.decode()
    alice = user_id(event, red["member"])
    flag, accepted = leaks["data"]
    assert (flag["what"], accepted["what"]) == ("flag", "accepted")
    for leak in (flag, accepted):
        assert leak["challenge"] == named("challenges", cid, "uv")
        assert leak["owner_team"] == named("teams", blue["id"], "blue") and leak["owner_user"] is None
        assert leak["submitter_team"] == named("teams", red["id"], "red")
        assert leak["user"] == named("users", alice, red["member"])
    assert leaks["meta"]["pagination"] == {"page": 1, "next": None, "prev": None, "pages": 1, "per_page": 50, "total": 2}
    leak_rows = page.split('class="table table-sm uv-leaks"', 1)[1].split("</table>", 1)[0]
    for text in (f'<a href="/admin/teams/{blue["id"]}">blue</a>', f'<a href="/admin/teams/{red["id"]}">red</a>',
                 f'<a href="/admin/users/{alice}">{red["member"]}</a>', f'<a href="/admin/challenges/{cid}">uv</a>',
                 "the owner&#39;s flag", "an input the owner&#39;s file accepts"):
        assert text in leak_rows, text


def test_progress_of_each_identity_filtered_by_challenge(event, two_teams):
    cid, teams = two_teams
    red, blue = teams["red"], teams["blue"]
    with event.login(red["member"]) as c:
        event.submit(c, cid, blue["answer"])                      # red leaks blue's
        event.submit(c, cid, solve(red["checker"], "--other"))    # a near miss of red's own
        event.download(c, cid)
    with event.login(blue["member"]) as c:
        assert event.submit(c, cid, blue["answer"])["status"] == "correct"
    with event.admin() as admin:
        event.download(admin, cid)      # a preview: no team's progress
        progress = admin.get(f"/api/v1/unwound_verdict/progress?challenge_id={cid}", json={}).get_json()
        other = admin.get(f"/api/v1/unwound_verdict/progress?challenge_id={cid + 1}", json={}).get_json()
        page = admin.get(f"/admin/unwound_verdict/progress?challenge_id={cid}").data.decode()
    rows = {r["identity"]: r for r in progress["data"]}
    assert list(rows) == [red["identity"], blue["identity"]] and other["data"] == []
    r, b = rows[red["identity"]], rows[blue["identity"]]
    assert r["team"] == named("teams", red["id"], "red") and r["challenge"] == named("challenges", cid, "uv")
    alice = user_id(event, red["member"])
    [downloads] = r["downloads"]
    assert downloads["user"] == named("users", alice, red["member"]) and downloads["count"] == 2
    assert downloads["first"] < downloads["last"]
    assert (r["near_misses"], r["leaked_by_others"], r["leaked_of_others"], r["solved"]) == (1, 0, 1, None)
    assert (b["near_misses"], b["leaked_by_others"], b["leaked_of_others"]) == (0, 1, 0) and b["solved"]
    table = page.split('class="table table-sm uv-progress"', 1)[1].split("</table>", 1)[0]
    assert f'<a href="/admin/teams/{red["id"]}">red</a>' in table and f'<a href="/admin/users/{alice}">' in table
    assert table.count("<tr") == 3      # a header and two identities


IDENTITIES = 5000


@pytest.fixture
def big_event(event):
    """One challenge and 5,000 teams, each with a member, a file, a
    download and a leak of the next team's; every tenth has solved."""
    cid = event.challenge()
    now = datetime.datetime.utcnow()
    from CTFd.plugins.unwound_verdict.models import UnwoundVerdictDownload, UnwoundVerdictFile, UnwoundVerdictLeak
    with event.app.app_context():
        db.session.execute(Teams.__table__.insert(), [
            {"id": 1000 + n, "name": f"team{n}", "email": f"t{n}@examplectf.com", "hidden": False, "banned": False}
            for n in range(IDENTITIES)])
        db.session.execute(Users.__table__.insert(), [
            {"id": 1000 + n, "name": f"user{n}", "email": f"u{n}@examplectf.com", "type": "user", "team_id": 1000 + n,
             "hidden": False, "banned": False, "verified": True} for n in range(IDENTITIES)])
        ident = [f"ctfd:c{cid}:t{1000 + n}" for n in range(IDENTITIES)]
        db.session.execute(UnwoundVerdictFile.__table__.insert(), [
            {"id": 1 + n, "identity": ident[n], "challenge_id": cid, "team_id": 1000 + n, "archive_sha256": "0" * 64,
             "checker_sha256": "0" * 64, "first_download": now} for n in range(IDENTITIES)])
        db.session.execute(UnwoundVerdictDownload.__table__.insert(), [
            {"file_id": 1 + n, "identity": ident[n], "challenge_id": cid, "user_id": 1000 + n, "date": now,
             "ip": "10.0.0.1", "first": True} for n in range(IDENTITIES)])
        db.session.execute(UnwoundVerdictLeak.__table__.insert(), [
            {"kind": "leak", "challenge_id": cid, "owner_identity": ident[(n + 1) % IDENTITIES],
             "owner_team_id": 1000 + (n + 1) % IDENTITIES, "submitter_identity": ident[n],
             "submitter_team_id": 1000 + n, "user_id": 1000 + n, "ip": "10.0.0.1", "date": now, "submission_id": n,
             "what": "flag", "owner_challenge_id": cid} for n in range(IDENTITIES)])
        db.session.commit()
        for n in range(0, IDENTITIES, 10):
            db.session.add(Solves(user_id=1000 + n, team_id=1000 + n, challenge_id=cid, ip="10.0.0.1", provided="x"))
        db.session.commit()
    return cid


def timed(admin, app, url):
    """The answer to URL, its time and the SQL statements it ran."""
    statements = []

    def count(conn, cursor, text, *rest):
        statements.append(text)

    with app.app_context():
        engine = db.engine
    sql_event.listen(engine, "before_cursor_execute", count)
    try:
        start = time.monotonic()
        r = admin.get(url, json={}) if url.startswith("/api/") else admin.get(url)
        took = time.monotonic() - start
    finally:
        sql_event.remove(engine, "before_cursor_execute", count)
    assert r.status_code == 200, (url, r.data[:300])
    return r, took, len(statements)


def test_pages_with_5000_identities_take_under_a_second_and_no_query_per_row(event, big_event):
    cid = big_event
    with event.admin() as admin:
        admin.get("/admin/unwound_verdict")     # the key made, the config cached
        page, took, _ = timed(admin, event.app, f"/admin/unwound_verdict/progress?challenge_id={cid}&page=100")
        assert took < 1 and page.data.decode().count('<tr class="uv-identity">') == 50, took
        assert "Page 100 of 100" in page.data.decode()
        page, took, _ = timed(admin, event.app, "/admin/unwound_verdict?page=2")
        assert took < 1 and page.data.decode().count('<tr class="uv-leak">') == 50, took
        costs = {}
        for api in ("progress", "leaks"):
            for per_page in (1, 100):
                r, took, queries = timed(admin, event.app, f"/api/v1/unwound_verdict/{api}?per_page={per_page}&page=3")
                body = r.get_json()
                assert took < 1 and len(body["data"]) == per_page, (api, per_page, took)
                assert body["meta"]["pagination"]["total"] == IDENTITIES
                costs[api, per_page] = queries
            assert costs[api, 1] == costs[api, 100], costs
        r = admin.get("/api/v1/unwound_verdict/progress?per_page=500", json={}).get_json()
        assert len(r["data"]) == 100 and r["meta"]["pagination"]["per_page"] == 100   # as CTFd caps it
        row = admin.get("/api/v1/unwound_verdict/progress?per_page=1&page=11", json={}).get_json()["data"][0]
        assert row["team"]["name"] == "team10" and row["solved"] and row["downloads"][0]["user"]["name"] == "user10"
        assert (row["leaked_by_others"], row["leaked_of_others"]) == (1, 1)
