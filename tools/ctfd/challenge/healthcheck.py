#!/usr/bin/python3
"""The health check of the CTFd challenge folder: proves what the plugin
hands out and accepts, without a CTFd for a test identity, or on the running
event for the admin's own file.

Without --url, the file of the identity ctfd:test under challenge.yml's
pattern is stamped and proven by the plugin's variants, its checker.tar.gz
unpacked as a player unpacks it and solved with `solve`; the solved answer
must be accepted by the checker and by the plugin's own comparison of
submissions.  A throwaway key is made unless --key names the event's.

With --url, the admin's preview file is downloaded through CTFd from the
link the challenge's view shows, unpacked and solved the same way, and the
answer sent to CTFd's preview attempt (POST
/api/v1/challenges/attempt?preview=true), which asks the challenge type and
records nothing; it must be correct.  The challenge is the one challenge.yml
names, or --challenge ID.  The admin's access token is read from
--token-file FILE or the variable CTFD_TOKEN, never from the command line.

usage: healthcheck.py [--key KEYFILE] [--plugin DIR] [--solve SOLVE]
       healthcheck.py --url URL [--token-file FILE] [--challenge ID] [--solve SOLVE]
"""

import argparse
import hashlib
import html
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.error
import urllib.parse
import urllib.request

VERSION = "@PROJECT_VERSION@"
HERE = os.path.dirname(os.path.abspath(__file__))
IDENTITY = "ctfd:test"
CHALLENGE_TYPE = "unwound_verdict"
TOKEN_VARIABLE = "CTFD_TOKEN"
# How long one request may take: the admin's first download stamps and
# proves a file.
REQUEST_TIMEOUT = 180


class Broken(Exception):
    pass


def load_engine(plugin):
    # engine.py alone: the package's __init__ needs CTFd.
    path = os.path.join(plugin, "engine.py")
    if not os.path.isfile(path):
        raise Broken(f"no plugin folder at {plugin} (no engine.py in it): name the plugin's folder with --plugin DIR")
    spec = importlib.util.spec_from_file_location("unwound_verdict_engine", path)
    engine = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(engine)
    return engine


def runnable_solve(solve):
    """SOLVE as a path to run, or Broken naming --solve."""
    found = shutil.which(solve) if os.sep not in solve else solve
    if not found or not os.path.isfile(found) or not os.access(found, os.X_OK):
        raise Broken(f"no runnable solve at {solve!r}: name the solver with --solve SOLVE")
    return found


def challenge_yml(path):
    """challenge.yml's name and its pattern under extra:."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        import yaml

        described = yaml.safe_load(text) or {}
        name, pattern = described.get("name"), (described.get("extra") or {}).get("pattern")
    except ImportError:
        # The file as configure_file writes it: quoted scalars on lines of their own.
        found = re.search(r"""^name:\s*["']([^"']*)["']\s*$""", text, re.M)
        name = found and found.group(1)
        found = re.search(r"^\s+pattern:\s*'([^']*)'\s*$", text, re.M)
        pattern = found and found.group(1)
    return (str(name) if name else None), (str(pattern) if pattern else None)


def unpacked_checker(archive, folder):
    """The one file named checker the archive holds, written as a player's
    tar writes it."""
    with tarfile.open(archive, "r:gz") as tar:
        members = tar.getmembers()
        if [m.name for m in members] != ["checker"] or not members[0].isfile():
            raise Broken(f"checker.tar.gz holds {[m.name for m in members]}, not one file named checker")
        source = tar.extractfile(members[0])
        path = os.path.join(folder, "checker")
        with open(path, "wb") as out:
            shutil.copyfileobj(source, out)
    os.chmod(path, 0o755)
    return path


def solved_answer(solve, checker):
    """The answer solve finds in CHECKER, once the checker accepts it."""
    solved = subprocess.run([solve, checker], capture_output=True, text=True, timeout=120)
    if solved.returncode != 0 or not solved.stdout.strip():
        raise Broken(f"solve found no answer in the unpacked checker: {solved.stderr.strip()}")
    answer = solved.stdout.strip().splitlines()[0]
    said = subprocess.run([checker], input=answer + "\n", capture_output=True, text=True, timeout=60).stdout
    if "yes " not in said.splitlines():
        raise Broken("the unpacked checker does not accept the answer solve found")
    return answer


def check(key, plugin, solve):
    """The check without a CTFd."""
    engine = load_engine(plugin)
    _, pattern = challenge_yml(os.path.join(HERE, "challenge.yml"))
    if not pattern:
        raise Broken(f"{os.path.join(HERE, 'challenge.yml')} names no pattern under extra:")
    work = tempfile.mkdtemp(prefix="unwound-verdict-health-")
    try:
        settings = engine.Settings(
            variants=os.path.join(plugin, "variants"), data=work, key=key, key_named=True, upload_folder=""
        )
        engine.prepare_data(settings)
        if not key:
            settings.key = os.path.join(work, "key")
            status, _, err = engine.run_variants(settings, ["new-key", settings.key])
            if status != 0:
                raise Broken(f"variants new-key: {err}")
        made = engine.stamp(settings, pattern, IDENTITY, os.path.join(work, "team"))
        archive = os.path.join(work, "team", "checker.tar.gz")
        if engine.sha256_file(archive) != made["archive_sha256"]:
            raise Broken("checker.tar.gz is not the file variants proved")
        answer = solved_answer(solve, unpacked_checker(archive, work))
        records = [{"name": "c", "pattern": pattern, "identities": []}]
        judged = engine.submission(settings, records, answer, {"challenge": "c", "identity": IDENTITY})
        if not engine.is_correct(judged, "c", IDENTITY):
            raise Broken("the plugin does not accept the answer solve found in the identity's own file")
    except engine.Fault as e:
        raise Broken(e.reason)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- the running event

def over_http(url, token):
    """send(method, where, body) -> (status, bytes) against the CTFd at URL,
    as the token's account.  WHERE is relative to URL (api/v1/...) or a path
    from the host's root (a link of a page).  Every request is JSON: CTFd
    reads an access token only on a JSON request, GETs included."""
    base = url.rstrip("/") + "/"

    def send(method, where, body=None):
        target = urllib.parse.urljoin(base, where)
        if urllib.parse.urlsplit(target).netloc != urllib.parse.urlsplit(base).netloc:
            raise Broken(f"{where} is not on {url}: the token goes nowhere else")
        request = urllib.request.Request(
            target,
            data=json.dumps(body).encode() if body is not None else None,
            method=method,
            headers={"Authorization": f"Token {token}", "Content-Type": "application/json"},
        )
        try:
            with urllib.request.urlopen(request, timeout=REQUEST_TIMEOUT) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except (urllib.error.URLError, OSError) as e:
            raise Broken(f"cannot reach {url}: {getattr(e, 'reason', e)}")

    return send


def said_by_ctfd(body):
    """The reason CTFd's JSON answer gives, if any: its "message", or its
    "errors" joined."""
    try:
        answer = json.loads(body)
    except ValueError:
        return ""
    if not isinstance(answer, dict):
        return ""
    if isinstance(answer.get("errors"), dict):
        return "; ".join(str(line) for lines in answer["errors"].values() for line in lines)
    return str(answer.get("message") or "")


# What an answer means when CTFd's own reason is werkzeug's general text.
STATUS_MEANS = {403: "the token is not an admin's", 404: "no such page: is the URL CTFd's address?"}


def api_data(send, method, where, body=None):
    """The data of one CTFd API answer, or Broken with its status and reason."""
    status, answer = send(method, where, body)
    try:
        data = json.loads(answer)
    except ValueError:
        data = None
    if status != 200 or not isinstance(data, dict) or not data.get("success"):
        reason = STATUS_MEANS.get(status) or said_by_ctfd(answer)
        raise Broken(f"{method} {where.split('?')[0]}: HTTP {status}" + (f": {reason}" if reason else ""))
    return data.get("data")


VIEW_LINK = re.compile(r"""<a\b[^>]*\bclass="[^"]*\bunwound-verdict-link\b[^"]*"[^>]*>""")
VIEW_SUM = re.compile(r"""class="unwound-verdict-sha256">([0-9a-f]{64})<""")


def view_link(view):
    anchor = VIEW_LINK.search(view or "")
    href = anchor and re.search(r'\bhref="([^"]+)"', anchor.group(0))
    if not href:
        raise Broken("the challenge's view shows no download link: is the plugin's view template in place?")
    return html.unescape(href.group(1))


def live_check(send, solve, challenge_id=None, name=None):
    """The check of the running event through SEND (see over_http); returns
    the challenge's id.  Nothing it does is recorded as a download or a
    submission: an admin's file is a preview, and a preview attempt calls the
    challenge type's attempt() alone."""
    types = api_data(send, "GET", "api/v1/challenges/types")
    if CHALLENGE_TYPE not in (types or {}):
        raise Broken(f"CTFd has no challenge type {CHALLENGE_TYPE}: copy the plugin into CTFd/plugins/ and restart CTFd")
    listed = api_data(send, "GET", f"api/v1/challenges?view=admin&type={CHALLENGE_TYPE}") or []
    if challenge_id is not None:
        chosen, which = [c for c in listed if c.get("id") == challenge_id], f"of id {challenge_id}"
    else:
        chosen, which = [c for c in listed if c.get("name") == name], f"named {name!r}"
    if len(chosen) != 1:
        raise Broken(f"CTFd has {len(chosen)} {CHALLENGE_TYPE} challenges {which} (--challenge ID names one)")
    cid = chosen[0]["id"]
    link = view_link(api_data(send, "GET", f"api/v1/challenges/{cid}")["view"])
    status, archive = send("GET", link)
    if status != 200:
        # The plugin's refusals are one line of text; CTFd's own are pages.
        said = [] if archive.startswith(b"<") else archive.decode("utf-8", "replace").strip().splitlines()
        raise Broken(f"the download of the admin's file answered HTTP {status}" + (f": {said[0]}" if said else ""))
    shown = VIEW_SUM.search(api_data(send, "GET", f"api/v1/challenges/{cid}")["view"] or "")
    if shown and shown.group(1) != hashlib.sha256(archive).hexdigest():
        raise Broken("the SHA-256 the challenge's view shows is not the downloaded file's")
    work = tempfile.mkdtemp(prefix="unwound-verdict-health-")
    try:
        path = os.path.join(work, "checker.tar.gz")
        with open(path, "wb") as f:
            f.write(archive)
        answer = solved_answer(solve, unpacked_checker(path, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    verdict = api_data(send, "POST", "api/v1/challenges/attempt?preview=true", {"challenge_id": cid, "submission": answer})
    verdict = verdict or {}
    if verdict.get("status") != "correct":
        raise Broken(f"CTFd's preview attempt answers the solved answer {verdict.get('status')!r}: {verdict.get('message')}")
    return cid


def admin_token(token_file):
    if token_file:
        try:
            with open(token_file, encoding="utf-8") as f:
                token = f.read().strip()
        except OSError as e:
            raise Broken(f"the token file {token_file}: {e.strerror}")
        if not token:
            raise Broken(f"the token file {token_file} is empty")
        return token
    token = os.environ.get(TOKEN_VARIABLE, "").strip()
    if not token:
        raise Broken(f"--url needs an admin's access token: --token-file FILE, or the variable {TOKEN_VARIABLE}")
    return token


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version=f"healthcheck.py ({CHALLENGE_TYPE}) {VERSION}")
    parser.add_argument("--key", metavar="KEYFILE", help="the event's key file (by default a throwaway one)")
    parser.add_argument("--plugin", metavar="DIR", help="the plugin folder (by default ../unwound_verdict)")
    parser.add_argument("--solve", metavar="SOLVE", default=os.environ.get("SOLVE") or "solve",
                        help="the solver (by default $SOLVE, else solve on PATH)")
    parser.add_argument("--url", help="the running CTFd's address: check the event there instead")
    parser.add_argument("--token-file", metavar="FILE",
                        help=f"with --url: a file holding an admin's access token (by default ${TOKEN_VARIABLE})")
    parser.add_argument("--challenge", metavar="ID", type=int,
                        help="with --url: the challenge's id (by default the one challenge.yml names)")
    args = parser.parse_args()
    if args.url and (args.key or args.plugin):
        parser.error("--key and --plugin are for the check without CTFd: with --url, CTFd's own plugin and key are checked")
    if not args.url and (args.token_file or args.challenge is not None):
        parser.error("--token-file and --challenge go with --url")
    try:
        solve = runnable_solve(args.solve)
        if args.url:
            name = None
            if args.challenge is None:
                yml = os.path.join(HERE, "challenge.yml")
                name = challenge_yml(yml)[0] if os.path.isfile(yml) else None
                if not name:
                    raise Broken(f"{yml} names no challenge: name it with --challenge ID")
            cid = live_check(over_http(args.url, admin_token(args.token_file)), solve, args.challenge, name)
            done = (f"the admin's file of challenge {cid} on {args.url} is downloaded, unpacked and solved, "
                    "and the plugin accepts its answer")
        else:
            check(args.key or "", os.path.abspath(args.plugin or os.path.join(HERE, "..", "unwound_verdict")), solve)
            done = f"the file of {IDENTITY} is stamped, unpacked and solved, and the plugin accepts its answer"
    except (Broken, OSError, subprocess.SubprocessError, tarfile.TarError) as e:
        print(f"healthcheck: {e}", file=sys.stderr)
        return 1
    print(f"healthcheck: {done}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
