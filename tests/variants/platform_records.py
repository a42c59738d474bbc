"""A platform's records of its challenges, made from variants build's
manifests, and submissions against them, for variants_from_key.sh.

usage: platform_records.py records OUT [--without DIGEST] NAME=PATTERN=MANIFEST...
         (OUT holds each challenge's teams as its identities, in their
         order, with both digests; --without leaves that digest out, e.g.
         checker_sha256, for every identity, or for one: DIGEST@IDENTITY)
       platform_records.py submission RECORDS CHALLENGE IDENTITY
         (the JSON variants submission reads, the text submitted taken from
         the variable SUBMITTED, so that no answer stands in argv)
       platform_records.py same-team TRACE_JSON OTHER_TRACE_JSON
         (both name one team, line and folder; one with a challenge, one
         with a manifest)
"""
import json
import os
import sys


def records(out, without, challenges):
    document = {"challenges": []}
    for given in challenges:
        name, pattern, manifest = given.split("=", 2)
        identities = []
        for team in json.load(open(manifest))["teams"]:
            identity = {"identity": team["team"]}
            for digest in ("checker_sha256", "archive_sha256"):
                left_out = [w for w in without if w == digest or w == digest + "@" + team["team"]]
                if not left_out:
                    identity[digest] = team[digest]
            identities.append(identity)
        document["challenges"].append({"name": name, "pattern": pattern, "identities": identities})
    with open(out, "w") as file:
        json.dump(document, file, indent=1)


def submission(records_path, challenge, identity):
    document = json.load(open(records_path))
    document["submission"] = os.environ["SUBMITTED"]
    document["submitter"] = {"challenge": challenge, "identity": identity}
    json.dump(document, sys.stdout)


def same_team(one, other):
    a, b = (json.loads(open(path).read()) for path in (one, other))
    fields = ("verdict", "team", "line", "folder")
    if [a.get(f) for f in fields] != [b.get(f) for f in fields]:
        sys.exit(f"{a} and {b} name different teams")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "records":
        out, rest, without = sys.argv[2], sys.argv[3:], []
        while rest and rest[0] == "--without":
            without.append(rest[1])
            rest = rest[2:]
        records(out, without, rest)
    elif len(sys.argv) == 5 and sys.argv[1] == "submission":
        submission(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "same-team":
        same_team(*sys.argv[2:])
    else:
        sys.exit(__doc__.split("\n\n")[1])


main()
