#!/usr/bin/python3
"""The health check of the CTFd challenge folder: proves what the plugin
will hand out and accept, for a test identity, without a CTFd.

The file of the identity ctfd:test under challenge.yml's pattern is stamped
and proven by the plugin's variants, its checker.tar.gz unpacked as a
player unpacks it and solved with `solve`; the solved answer must be
accepted by the checker and by the plugin's own comparison of submissions.
A throwaway key is made unless --key names the event's.

usage: healthcheck.py [--key KEYFILE] [--plugin DIR] [--solve SOLVE]
"""

import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
IDENTITY = "ctfd:test"


class Broken(Exception):
    pass


def load_engine(plugin):
    # engine.py alone: the package's __init__ needs CTFd.
    spec = importlib.util.spec_from_file_location("unwound_verdict_engine", os.path.join(plugin, "engine.py"))
    engine = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(engine)
    return engine


def pattern_of(challenge_yml):
    with open(challenge_yml, encoding="utf-8") as f:
        text = f.read()
    try:
        import yaml

        pattern = (yaml.safe_load(text).get("extra") or {}).get("pattern")
    except ImportError:
        found = re.search(r"^\s+pattern:\s*'([^']*)'\s*$", text, re.M)
        pattern = found and found.group(1)
    if not pattern:
        raise Broken(f"{challenge_yml} names no pattern under extra:")
    return str(pattern)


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


def check(key, plugin, solve):
    engine = load_engine(plugin)
    pattern = pattern_of(os.path.join(HERE, "challenge.yml"))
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
        checker = unpacked_checker(archive, work)
        solved = subprocess.run([solve, checker], capture_output=True, text=True, timeout=120)
        if solved.returncode != 0 or not solved.stdout.strip():
            raise Broken(f"solve found no answer in the unpacked checker: {solved.stderr.strip()}")
        answer = solved.stdout.strip().splitlines()[0]
        said = subprocess.run([checker], input=answer + "\n", capture_output=True, text=True, timeout=60).stdout
        if "yes " not in said.splitlines():
            raise Broken("the unpacked checker does not accept the answer solve found")
        records = [{"name": "c", "pattern": pattern, "identities": []}]
        judged = engine.submission(settings, records, answer, {"challenge": "c", "identity": IDENTITY})
        if not engine.is_correct(judged, "c", IDENTITY):
            raise Broken("the plugin does not accept the answer solve found in the identity's own file")
    except engine.Fault as e:
        raise Broken(e.reason)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--key", default="", help="the event's key file (by default a throwaway one)")
    parser.add_argument("--plugin", default=os.path.join(HERE, "..", "unwound_verdict"), help="the plugin folder")
    parser.add_argument("--solve", default=os.environ.get("SOLVE") or shutil.which("solve") or "solve")
    args = parser.parse_args()
    try:
        check(args.key, os.path.abspath(args.plugin), args.solve)
    except (Broken, OSError, subprocess.SubprocessError, tarfile.TarError) as e:
        print(f"healthcheck: {e}", file=sys.stderr)
        return 1
    print(f"healthcheck: the file of {IDENTITY} is stamped, unpacked and solved, and the plugin accepts its answer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
