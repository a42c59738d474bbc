"""Reads a variants manifest.json for the tests.

usage: variants_manifest.py MANIFEST field FOLDER KEY   (one team's KEY)
       variants_manifest.py MANIFEST count              (how many teams)
"""
import json
import sys


def main():
    if len(sys.argv) < 3 or (sys.argv[2], len(sys.argv)) not in (("field", 5), ("count", 3)):
        sys.exit(__doc__.split("\n\n")[1])
    teams = json.load(open(sys.argv[1]))["teams"]
    if sys.argv[2] == "count":
        print(len(teams))
        return
    folder, key = sys.argv[3], sys.argv[4]
    matches = [team for team in teams if team["folder"] == folder]
    if len(matches) != 1:
        sys.exit(f"{sys.argv[1]}: {len(matches)} teams in folder {folder}")
    print(matches[0][key])


if __name__ == "__main__":
    main()
